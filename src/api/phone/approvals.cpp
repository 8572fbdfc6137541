// The approver's side of a certificate request: its pending list and its
// signed answer.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/phone/api.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/access/signer_role.h"
#include "core/sig/sig.h"
#include "protocol/messages.h"

namespace kovrin::api::phone {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;

using core::access::ApprovalSignature;

// How far an approver's signed time may lie behind or ahead of ours.
constexpr Duration kApprovalMaxAge = Duration::Seconds(300);
constexpr Duration kApprovalMaxAhead = Duration::Seconds(120);

// An id as shown in a refusal: the first 16 characters and "..." when longer.
std::string ShortID(std::string_view id) {
  if (id.size() <= 16) return std::string(id);
  return StrCat(id.substr(0, 16), "...");
}

Response AlreadyDecided(std::string_view status) {
  return ErrorJSON(400, StrCat("request already ", status, " \u2014 no further decisions accepted"));
}

}  // namespace

Response API::PendingApprovals(Request& req) {
  port::SignerPtr signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  auto views = deps_.engine.PendingForSigner(signer->SignerID);
  if (!views) {
    Clog(req, "approval").Error("pending_approvals_failed", {{"error", views.error().message()}});
    return ErrorJSON(500, "could not list the approvals");
  }
  JSONObject o;
  o.Set("approvals", *views);
  return WriteJSON(200, o);
}

Response API::ApprovalResponse(Request& req) {
  protocol::ApprovalResponseMsg msg;
  if (!DecodeBody(req, msg).ok()) return ErrorJSON(400, "invalid request body");
  if (msg.RequestID.empty() || msg.ApproverKeyID.empty() || msg.Decision.empty()) {
    return ErrorJSON(400, "request_id, approver_key_id, and decision are required");
  }
  if (!core::access::IsDecision(msg.Decision)) return ErrorJSON(400, "decision must be 'approve' or 'deny'");
  if (msg.Timestamp.IsZero()) return ErrorJSON(400, "approval timestamp required");
  const Time now = deps_.clock.Now();
  if (now.Sub(msg.Timestamp) > kApprovalMaxAge) return ErrorJSON(400, "approval timestamp too old");
  if (msg.Timestamp.Sub(now) > kApprovalMaxAhead) return ErrorJSON(400, "approval timestamp in the future");
  const bool v2 = msg.SigVersion == "2";
  if (!msg.SigVersion.empty() && !v2) return ErrorJSON(400, "unknown sig_version");

  port::SignerPtr approver = deps_.signers.Get(msg.ApproverKeyID);
  if (!approver) return ErrorJSON(401, "approver device not registered");
  if (!approver->Approved) return ErrorJSON(403, "approver device not approved");
  // The role held now counts, not the one held when the rule named the
  // approver: a demoted admin decides nothing more.
  if (!core::access::IsAdmin(*approver)) return ErrorJSON(403, "admin role required");
  if (msg.Signature.empty()) return ErrorJSON(401, "approval signature required");

  ApprovalSignature sig;
  sig.ApproverKeyID = msg.ApproverKeyID;
  sig.Signature = msg.Signature;
  sig.Decision = msg.Decision;
  sig.Timestamp = msg.Timestamp;
  sig.SigVersion = msg.SigVersion;

  auto read_failed = [&](const Error& error) {
    Clog(req, "approval").Error("approval_read_failed", {{"request_id", msg.RequestID}, {"error", error.message()}});
    return ErrorJSON(500, "could not read the request");
  };
  // The request checked against the decision; nullptr after answering the
  // refusal. Before the signature is verified (`verified` false) only the
  // request's own state is answered, so that a stranger still learns nothing
  // about who is to decide. The engine checks the decision again as it
  // records it, against the state it changes.
  auto checked = [&](port::RequestPtr ar, Response& refusal, bool verified) -> port::RequestPtr {
    sig.Tier = ar->CurrentStep;
    auto st = ar->CheckDecision(sig);
    if (st) return ar;
    using Reason = core::access::DecisionRefused::Reason;
    const auto* why = st.error().As<core::access::DecisionRefused>();
    const Reason reason = why != nullptr ? why->Why : Reason::kBadDecision;
    if (reason == Reason::kSettled) {
      refusal = AlreadyDecided(ar->GetStatus());
    } else if (reason == Reason::kNoStepWaiting) {
      refusal = ErrorJSON(400, "no active approval step");
    } else if (!verified) {
      return ar;
    } else if (reason == Reason::kNotTheApprover) {
      refusal = ErrorJSON(403, StrCat("step ", ar->CurrentStep, " requires signer ",
                                      ShortID(ar->CurrentStepDef()->SignerID), ", got ", ShortID(msg.ApproverKeyID)));
    } else {
      refusal =
          ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kProcessApproval), st.error().message());
    }
    return nullptr;
  };

  Response refusal;
  Bytes text;
  // A v2 text binds the request's state, so the request is read before the
  // signature and that read is checked again once the signer is known.
  port::RequestPtr ar;
  if (v2) {
    auto got = deps_.engine.GetRequestAndBinding(msg.RequestID);
    if (!got) return read_failed(got.error());
    if (!got->request) return ErrorJSON(404, "request not found");
    ar = checked(std::move(got->request), refusal, false);
    if (!ar) return refusal;
    const auto& binding = got->binding;
    if (!binding || !*binding) return ErrorJSON(401, "invalid approval signature");
    text = core::sig::ApprovalV2(msg.RequestID, msg.Decision, msg.Timestamp, ar->TargetUser, ar->TargetHost,
                                 msg.ApproverKeyID, ar->CurrentStep, (*binding)->Fingerprint, (*binding)->ValidSeconds);
  } else {
    text = core::sig::Approval(msg.RequestID, msg.Decision, msg.Timestamp);
  }
  auto ok = deps_.signers.VerifySignature(msg.ApproverKeyID, text, msg.Signature);
  if (!ok.ok() || !*ok) return ErrorJSON(401, "invalid approval signature");
  deps_.logger.Info("approval_signature", {{"request_id", msg.RequestID}, {"approval_sig", v2 ? "v2" : "v1"}});

  if (!ar) {
    auto got = deps_.engine.GetRequest(msg.RequestID);
    if (!got) return read_failed(got.error());
    if (!*got) return ErrorJSON(404, "request not found");
    ar = std::move(*got);
  }
  if (!checked(std::move(ar), refusal, true)) return refusal;
  if (auto st = deps_.engine.ProcessApproval(msg.RequestID, sig); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kProcessApproval),
                     st.error().message());
  }
  JSONObject o;
  o.Set("status", std::string("ok"));
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::phone
