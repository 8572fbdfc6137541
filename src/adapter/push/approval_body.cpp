/*
 * Turns an approval payload into the body a phone receives, signed when a key is given.
 * BuildSignedApprovalBody copies the payload, signs the struct and then encodes it into the bytes
 * to send. WriteApprovalBodyMembers holds the one member list, so payloads that add members of
 * their own stay in step with the plain body.
 */
#include "adapter/push/approval_body.h"

#include "base/strings.h"
#include "port/payload_signer.h"

namespace kovrin::adapter::push {

void WriteApprovalBodyMembers(json::Writer& w, const ApprovalPushBody& b) {
  w.Field("type", b.Type);
  w.Field("request_id", b.RequestID);
  w.Field("target_host", b.TargetHost);
  w.FieldOmitEmpty("target_name", b.TargetName);
  w.Field("target_user", b.TargetUser);
  w.Field("requester", b.Requester);
  w.Field("expires_at", b.ExpiresAt.RFC3339());
  w.Field("current_step", b.CurrentStep);
  w.Field("gateway_sig", b.GatewaySig);
}

void WriteJSON(json::Writer& w, const ApprovalPushBody& b) {
  w.BeginObject();
  WriteApprovalBodyMembers(w, b);
  w.EndObject();
}

SignedApprovalBody BuildSignedApprovalBody(const port::PayloadSigner* key, const logging::Logger& log,
                                           const port::ApprovalPushPayload& payload, const Clock& clock) {
  SignedApprovalBody out;
  ApprovalPushBody& b = out.Body;
  b.Type = std::string(kApprovalPushType);
  b.RequestID = payload.RequestID;
  b.TargetHost = payload.TargetHost;
  b.TargetName = payload.TargetName;
  b.TargetUser = payload.TargetUser;
  b.Requester = payload.Requester;
  b.ExpiresAt = payload.ExpiresAt;
  b.CurrentStep = payload.CurrentStep;
  // The signature covers the fields as they stand here, so a field set later would not match it. A
  // failure does not stop the body from being built.
  if (key != nullptr) {
    if (auto st = port::SignPayload(key, b, clock); !st) {
      log.Warn("gateway_sign_error",
               {{"request_id", payload.RequestID}, {"error", st.error()}, {"note", "continuing unsigned"}});
    }
  }
  // Encoding before signing would put the zero signature into these bytes.
  out.JSON = json::Encode(b);
  return out;
}

// User root, host db1 and name billing give "root@db1 (billing)".
std::string ApprovalPushSubtitle(const ApprovalPushBody& body) {
  std::string s = StrCat(body.TargetUser, "@", body.TargetHost);
  if (!body.TargetName.empty()) s += StrCat(" (", body.TargetName, ")");
  return s;
}

}  // namespace kovrin::adapter::push
