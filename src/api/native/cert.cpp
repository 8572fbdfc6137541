// The road of one certificate request on the API side: the client's request,
// its polls, the approver's pending list and signed answer, and the gateway
// key that signs every answer a client gets about its request.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/native/api.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/access/signer_role.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "json/writer.h"
#include "port/logged_audit.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin::api::native {
namespace {

using core::access::ApprovalSignature;

// How far an approver's signed time may lie behind or ahead of ours.
constexpr Duration kApprovalMaxAge = Duration::Seconds(300);
// The checks compare with ">", so both limits are inclusive: a time exactly 300 seconds old or 120
// seconds ahead passes, and anything beyond is refused.
constexpr Duration kApprovalMaxAhead = Duration::Seconds(120);

// An id as shown in a refusal: the first 16 characters and "..." when longer.
std::string ShortID(std::string_view id) {
  // An id of 16 characters is shown whole; one of 17 becomes 19 characters long with the dots.
  if (id.size() <= 16) return std::string(id);
  return StrCat(id.substr(0, 16), "...");
}

// The peer's address without its port: everything from the last ":" cut off,
// unless that ":" comes first. An IPv6 peer keeps its brackets ("[::1]").
std::string SourceAddress(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

Response AlreadyDecided(std::string_view status) {
  return ErrorJSON(400, StrCat("request already ", status, " \u2014 no further decisions accepted"));
}

}  // namespace

// The one way out for the answers of CertRequest and CertPoll that carry a request's state. `msg`
// is taken by value because the type and the signature are written into it; the type is set first
// so that the message is complete when it is signed.
Response API::SignedPollAnswer(int status, protocol::CertPollResponse msg) const {
  msg.Type = std::string(protocol::kCertPollResponse);
  if (deps_.identity != nullptr) {
    // A client trusts an answer only with a valid gateway signature, so an
    // unsigned one would be worthless: the failure is the answer.
    if (auto st = port::SignPayload(deps_.identity, msg, *clock_); !st) {
      // There is no Request at hand here, so the process logger is used and the component is added
      // by hand.
      log_.Warn("gateway_sign_error",
                {{"component", "cert_poll"}, {"request_id", msg.RequestID}, {"error", st.error().message()}});
      return ErrorJSON(500, "could not sign the answer");
    }
  }
  return adapter::httpapi::WriteJSON(status, msg);
}

// Publishes the public half of the key SignedPollAnswer signs with, so that a client can check
// those answers. The key is raw bytes and goes out as Base64.
Response API::GatewayIdentity(Request&) {
  const port::PayloadSigner* key = deps_.identity;
  if (key == nullptr) return ErrorJSON(503, "gateway key not initialized");
  JSONObject o;
  o.Set("signer_id", key->KeyID());
  o.Set("public_key", base::Base64Encode(key->PublicKey()));
  o.Set("key_type", key->KeyType());
  o.Set("source", key->Source());
  return adapter::httpapi::WriteJSON(200, o);
}

// Checks run from the caller to the target: who asks, whether the enrolled key signed, whether the
// host is known. Only then is the request submitted, so a refusal up to that point leaves no
// request behind.
Response API::CertRequest(Request& req) {
  protocol::CertRequestMsg msg;
  if (!DecodeBody(req, msg).ok()) return ErrorJSON(400, "invalid request body");
  // Host and user are trimmed and lowered once, and these forms go to the server lookup, the
  // engine and the audit entry: " Web1 " and "web1" ask for the same host.
  const std::string host = base::ToLowerASCII(base::TrimSpace(msg.TargetHost));
  const std::string principal = base::ToLowerASCII(base::TrimSpace(msg.TargetUser));
  if (host.empty() || principal.empty()) return ErrorJSON(400, "target_host and target_user are required");
  const std::string& key_id = msg.DeviceKeyID;
  if (key_id.empty()) return ErrorJSON(400, "device_key_id is required");

  // A device with the id decides; a signer only when no device has it.
  port::DevicePtr device = deps_.devices != nullptr ? deps_.devices->Get(key_id) : nullptr;
  // Looked up even when a device was found, because the role below comes from the signer.
  port::SignerPtr signer = deps_.signers != nullptr ? deps_.signers->Get(key_id) : nullptr;
  if (!device && !signer) {
    return ErrorJSON(401, "device not registered \u2014 run 'zor enroll' first", "unauthorized");
  }
  // An unapproved device is refused even if an approved signer has the same id.
  if (device && !device->Approved) return ErrorJSON(403, "device not approved \u2014 contact admin", "forbidden");
  if (!device && !signer->Approved) return ErrorJSON(403, "signer not approved \u2014 contact admin", "forbidden");
  // Used only for the audit entry; it does not affect whether the request is accepted.
  const std::string role = signer ? signer->Role : std::string("user");

  if (msg.PublicKey.size() != 32) return ErrorJSON(400, "public_key must be 32 bytes (ed25519)");
  const std::string& key_type = device ? device->KeyType : signer->KeyType;
  const Bytes& enrolled_key = device ? device->PublicKey : signer->PublicKey;
  // The signed text is the new public key itself, checked with the key enrolled for the device or
  // signer. An error while checking and a signature that does not match get the same answer.
  auto verified = core::sig::Verify(key_type, enrolled_key, msg.PublicKey, msg.Signature);
  if (!verified.ok() || !*verified) {
    Clog(req, "cert").Warn("cert_request_bad_signature", {{"device_key_id", key_id}});
    return ErrorJSON(401, "invalid device signature", "unauthorized");
  }
  // Comes after the signature check, so a caller who merely names a device id is not noted as that
  // device.
  if (device) NoteDeviceClient(req, key_id);

  // A caller whose signature failed has been answered already, so only an enrolled one learns
  // whether a host is registered.
  port::ServerPtr server = deps_.servers != nullptr ? deps_.servers->FindServerByHostname(host) : nullptr;
  if (!server) return ErrorJSON(404, StrCat("server ", base::Quote(host), " not registered"));
  const std::string source = SourceAddress(req.remote_addr);

  // Made before the engine is called, since this one id ties together the request, the stored key,
  // the audit entry and the answer the client polls with.
  auto request_id = crypto::NewUUID();
  if (!request_id) {
    Clog(req, "cert").Error("cert_request_id_failed", {{"error", request_id.error().message()}});
    return ErrorJSON(500, "could not create the request");
  }
  if (deps_.approvals == nullptr) return ErrorJSON(503, "approval engine not available");
  auto submitted = deps_.approvals->SubmitRequest(*request_id, key_id, server->ID, host, principal, source);
  if (!submitted) return ErrorJSON(api::common::StatusOf(submitted.error(), api::common::ErrorRoute::kSubmitRequest), submitted.error().message());
  // A reference into `submitted`, which must stay alive and unmoved until the answer is built.
  const port::RequestPtr& ar = *submitted;
  if (auto st = deps_.approvals->StoreEphemeralKey(*request_id, msg.PublicKey); !st) {
    Clog(req, "cert").Error("cert_ephemeral_key_store_failed",
                            {{"request_id", *request_id}, {"error", st.error().message()}});
  }

  if (deps_.audit != nullptr) {
    // The request stands without its entry; the approver's decisions are
    // still recorded by the engine.
    auto p = core::access::RequestCreatedEntry(
        *request_id,
        {.DeviceKey = key_id, .ServerGroup = server->GroupID, .TargetHost = host, .TargetUser = principal}, role,
        msg.Signature, clock_->Now());
    (void)port::AppendAndLog(*deps_.audit, p, Clog(req, "cert"), {.actor = false, .change = "", .log_success = false});
  }

  protocol::CertPollResponse answer;
  answer.RequestID = *request_id;
  // Read from the request, not assumed to be pending, so the 202 shows whatever state the engine
  // gave it.
  answer.Status = ar->GetStatus();
  answer.ExpiresAt = ar->ExpiresAt;
  return SignedPollAnswer(202, std::move(answer));
}

// Turns the request's state into one signed answer: a denial carries its reason, an approval its
// certificate, and any other state just the status and the expiry.
Response API::CertPoll(Request& req) {
  const std::string& id = req.PathValue("requestID");
  if (id.empty()) return ErrorJSON(400, "requestID is required");
  if (deps_.approvals == nullptr) return ErrorJSON(404, "request not found");
  auto got = deps_.approvals->GetRequest(id);
  // Two layers: a failed read is a 500, so the client can tell it from an id that does not exist,
  // which is a 404.
  if (!got) {
    Clog(req, "cert").Error("cert_poll_read_failed", {{"request_id", id}, {"error", got.error().message()}});
    return ErrorJSON(500, "could not read the request");
  }
  if (!*got) return ErrorJSON(404, "request not found");
  const port::RequestPtr& ar = *got;

  protocol::CertPollResponse answer;
  answer.RequestID = id;
  // Read once; the branches below test this copy, so the status sent and the member filled in
  // belong together even if the request changes meanwhile.
  answer.Status = ar->GetStatus();
  answer.ExpiresAt = ar->ExpiresAt;
  if (answer.Status == core::access::kStatusDenied) {
    answer.Message = ar->DeniedReason;
  } else if (answer.Status == core::access::kStatusApproved) {
    auto cert = deps_.approvals->GetSignedCert(id);
    if (!cert) {
      Clog(req, "cert").Error("cert_poll_read_failed", {{"request_id", id}, {"error", cert.error().message()}});
      return ErrorJSON(500, "could not read the request");
    }
    if (*cert) {
      answer.Certificate = std::move(**cert);
    } else {
      // Approved, but the certificate is not there yet. This word exists only in the answer and
      // tells the client to poll again; the request itself stays approved.
      answer.Status = "signing";
    }
  }
  return SignedPollAnswer(200, std::move(answer));
}

Response API::PendingApprovals(Request& req) {
  port::SignerPtr signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  std::vector<port::ApprovalRequestView> views;
  // Without an approval engine nothing can be pending, so the list is empty and the answer still a
  // 200.
  if (deps_.approvals != nullptr) {
    auto got = deps_.approvals->PendingForSigner(signer->SignerID);
    if (!got) {
      Clog(req, "approval").Error("pending_approvals_failed", {{"error", got.error().message()}});
      return ErrorJSON(500, "could not list the approvals");
    }
    views = std::move(*got);
  }
  JSONObject o;
  o.Set("approvals", views);
  return adapter::httpapi::WriteJSON(200, o);
}

// Goes from cheap to costly: the shape of the message, its time, the approver's standing, the
// signature, and last the decision itself. The request is read before the signature check only for
// version 2, whose signed text needs it, and is read again afterwards in either case.
Response API::ApprovalResponse(Request& req) {
  protocol::ApprovalResponseMsg msg;
  if (!DecodeBody(req, msg).ok()) return ErrorJSON(400, "invalid request body");
  if (msg.RequestID.empty() || msg.ApproverKeyID.empty() || msg.Decision.empty()) {
    return ErrorJSON(400, "request_id, approver_key_id, and decision are required");
  }
  if (!core::access::IsDecision(msg.Decision)) return ErrorJSON(400, "decision must be 'approve' or 'deny'");
  if (msg.Timestamp.IsZero()) return ErrorJSON(400, "approval timestamp required");
  const Time now = clock_->Now();
  // With our clock at 12:10:00, signed times from 12:05:00 to 12:12:00 pass.
  if (now.Sub(msg.Timestamp) > kApprovalMaxAge) return ErrorJSON(400, "approval timestamp too old");
  if (msg.Timestamp.Sub(now) > kApprovalMaxAhead) return ErrorJSON(400, "approval timestamp in the future");
  // An empty version selects the older text and "2" the newer one; anything else is refused, "1"
  // included.
  const bool v2 = msg.SigVersion == "2";
  if (!msg.SigVersion.empty() && !v2) return ErrorJSON(400, "unknown sig_version");

  port::SignerPtr approver = deps_.signers != nullptr ? deps_.signers->Get(msg.ApproverKeyID) : nullptr;
  if (!approver) return ErrorJSON(401, "approver device not registered");
  if (!approver->Approved) return ErrorJSON(403, "approver device not approved");
  // The role held now counts, not the one held when the rule named the
  // approver: a demoted admin decides nothing more.
  if (!core::access::IsAdmin(*approver)) return ErrorJSON(403, "admin role required");
  if (msg.Signature.empty()) return ErrorJSON(401, "approval signature required");
  if (deps_.approvals == nullptr) return ErrorJSON(404, "request not found");

  // The step is not set here: `current` holds `sig` by reference and writes Tier on each call, so
  // it must run before ProcessApproval gets `sig`.
  ApprovalSignature sig;
  sig.ApproverKeyID = msg.ApproverKeyID;
  sig.Signature = msg.Signature;
  sig.Decision = msg.Decision;
  sig.Timestamp = msg.Timestamp;
  sig.SigVersion = msg.SigVersion;

  // The current state of the request, checked against the decision;
  // nullptr after answering the refusal. Before the signature is verified
  // (`verified` false) only the request's own state is answered, so that a
  // stranger still learns nothing about who is to decide.
  auto current = [&](Response& refusal, bool verified) -> port::RequestPtr {
    // Read anew on each call, so the second call sees a decision that came in while the signature
    // was being checked.
    auto got = deps_.approvals->GetRequest(msg.RequestID);
    if (!got) {
      Clog(req, "approval").Error("approval_read_failed",
                                  {{"request_id", msg.RequestID}, {"error", got.error().message()}});
      refusal = ErrorJSON(500, "could not read the request");
      return nullptr;
    }
    if (!*got) {
      refusal = ErrorJSON(404, "request not found");
      return nullptr;
    }
    const port::RequestPtr& ar = *got;
    // The step comes from the request, never from the message, and must be set before
    // CheckDecision looks at `sig`.
    sig.Tier = ar->CurrentStep;
    auto st = ar->CheckDecision(sig);
    if (st) return ar;
    using Reason = core::access::DecisionRefused::Reason;
    const auto* why = st.error().As<core::access::DecisionRefused>();
    // An error of another type counts as a bad decision, so it still ends in a refusal once the
    // signature is verified.
    const Reason reason = why != nullptr ? why->Why : Reason::kBadDecision;
    if (reason == Reason::kSettled) {
      refusal = AlreadyDecided(ar->GetStatus());
    } else if (reason == Reason::kNoStepWaiting) {
      refusal = ErrorJSON(400, "no active approval step");
    } else if (!verified) {
      // The refusal is put off, not dropped: the second call meets it again. A signer who is not
      // the step's approver thus gets 401 with a bad signature and the 403 below only with a good
      // one.
      return ar;
    } else if (reason == Reason::kNotTheApprover) {
      refusal = ErrorJSON(403, StrCat("step ", ar->CurrentStep, " requires signer ",
                                      ShortID(ar->CurrentStepDef()->SignerID), ", got ", ShortID(msg.ApproverKeyID)));
    } else {
      refusal = ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kProcessApproval), st.error().message());
    }
    return nullptr;
  };

  Response refusal;
  Bytes text;
  // The version 2 text also covers the user, host, approver, step and the binding's fingerprint
  // and validity, so the request must be loaded to rebuild it. The older text is made from the
  // message alone.
  if (v2) {
    port::RequestPtr ar = current(refusal, false);
    if (!ar) return refusal;
    auto binding = deps_.approvals->ApprovalBinding(msg.RequestID);
    // Without a binding there is no text to check the signature against, so this counts as a
    // signature that does not match.
    if (!binding || !*binding) return ErrorJSON(401, "invalid approval signature");
    text = core::sig::ApprovalV2(msg.RequestID, msg.Decision, msg.Timestamp, ar->TargetUser, ar->TargetHost,
                                 msg.ApproverKeyID, ar->CurrentStep, (*binding)->Fingerprint,
                                 (*binding)->ValidSeconds);
  } else {
    text = core::sig::Approval(msg.RequestID, msg.Decision, msg.Timestamp);
  }
  auto ok = deps_.signers->VerifySignature(msg.ApproverKeyID, text, msg.Signature);
  if (!ok.ok() || !*ok) return ErrorJSON(401, "invalid approval signature");
  log_.Info("approval_signature", {{"request_id", msg.RequestID}, {"approval_sig", v2 ? "v2" : "v1"}});

  // The check that counts: the approver is now proven, so every refusal is answered in full, and
  // `sig` gets the current step.
  if (!current(refusal, true)) return refusal;
  // The request can still change between the check above and this call, so the engine's own
  // refusal is passed on with the matching status.
  if (auto st = deps_.approvals->ProcessApproval(msg.RequestID, sig); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kProcessApproval), st.error().message());
  }
  // Says that the decision was accepted, not that the request is settled: later steps may still be
  // waiting.
  JSONObject o;
  o.Set("status", std::string("ok"));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::native
