// The signed admin actions: the browser proposes and polls over its
// session, the phone lists what waits for it and approves with its
// signature, which runs the action through the catalogue.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/console/api.h"
#include "api/console/internal.h"
#include "api/common/bodies.h"
#include "api/common/error_status.h"
#include "api/console/texts.h"
#include "base/strings.h"
#include "core/sig/sig.h"

namespace kovrin::api::console {

using core::websession::PendingAction;
using core::websession::Session;

namespace {

// The body of a proposal; Params stays unset when the browser sends none.
struct ProposeBody {
  std::string Action;
  std::optional<port::ActionParams> Params;
};

void ReadJSON(json::ObjectReader& r, ProposeBody& b) {
  r.Field("action", b.Action);
  const json::Value* p = r.Find("params");
  // A missing "params" and an explicit null both leave Params unset, which ActionInit turns into
  // an empty set. Any other value that is not an object, such as a list, fails the whole body.
  if (p == nullptr || p->is_null()) return;
  if (!p->is_object()) {
    r.Fail("params: not an object");
    return;
  }
  port::ActionParams params;
  // Values are taken over by key with no check of their own; judging them is left to the
  // catalogue's Describe.
  for (auto it = p->begin(); it != p->end(); ++it) params[it.key()] = it.value();
  b.Params = std::move(params);
}

// While the system is frozen only the freeze actions run, so that the
// console can still lift the freeze.
bool RunsWhileFrozen(std::string_view action) { return action == "freeze" || action == "unfreeze"; }

// Puts the separator between entries only: "a" and "b" give "a · b", one entry stands alone, and
// an empty list gives an empty text.
std::string JoinDetails(const std::vector<std::string>& details) {
  std::string out;
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += " \xC2\xB7 ";
    out += details[i];
  }
  return out;
}

// What the phone shows the signer before approval. It holds references, so the action it is made
// from must outlive it.
struct Wysiwys {
  const std::string& Title;
  const std::vector<std::string>& Details;
};
void WriteJSON(json::Writer& w, const Wysiwys& x) {
  w.BeginObject();
  w.FieldArray("details", x.Details);
  w.Field("title", x.Title);
  w.EndObject();
}

// Wraps one stored action for the phone's list without copying it; valid only while that action
// lives.
struct PendingView {
  const PendingAction& a;
};
void WriteJSON(json::Writer& w, const PendingView& x) {
  const PendingAction& a = x.a;
  w.BeginObject();
  w.Field("action", a.Action);
  w.Field("action_id", a.ActionID);
  w.Field("expires_at", a.ExpiresAt.UTC().RFC3339());
  w.Field("nonce", a.Nonce);
  // As proposed, secrets included (a channel save's bot token, a webhook URL
  // whose path is its key): the phone checks that what it is shown hashes to
  // the params_hash it signs, and this list goes only to the proposer's own
  // phone, over its signed request. No log and no other answer carries them.
  w.Field("params", JSONMap{a.Params});
  w.Field("params_hash", a.ParamsHash);
  w.Field("resource_id", a.ResourceID);
  w.Field("resource_type", a.ResourceType);
  w.Field("session_id", a.SessionID);
  w.Field("wysiwys", Wysiwys{a.Title, a.Details});
  w.EndObject();
}

}  // namespace

// Records a proposal and runs nothing: the action waits as pending until ActionApprove gets the
// phone's signature. The answer gives the browser the id it needs for ActionPoll.
Response API::ActionInit(Request& req, const Session& s) {
  ProposeBody b;
  if (!DecodeBody(req, b)) return Err(400, "invalid request body");
  const logging::Logger log = Weblog(req);
  // The session may outlive the signer's approval, so the signer is looked up again for each
  // proposal.
  port::SignerPtr signer = deps_.signers.Get(s.SignerID);
  if (!signer || !signer->Approved) {
    log.Warn("web_action_rejected", {{"reason", "session signer no longer valid"},
                                     {"action", b.Action},
                                     {"session_id", s.SessionID},
                                     {"signer_id", s.SignerID}});
    return Err(401, "session signer no longer valid");
  }
  if (deps_.freeze.IsFrozen() && !RunsWhileFrozen(b.Action)) return Err(503, "system is frozen");
  port::ActionParams params = b.Params ? std::move(*b.Params) : port::ActionParams{};
  // The catalogue turns action and parameters into the title, details and resource that the signer
  // will see. Its refusal ends the proposal before anything is stored.
  auto d = deps_.actions.Describe(b.Action, *signer, params);
  if (!d) {
    log.Warn("web_action_rejected", {{"reason", d.error().message()},
                                     {"action", b.Action},
                                     {"session_id", s.SessionID},
                                     {"signer_id", s.SignerID}});
    return Err(api::common::StatusOf(d.error(), api::common::ErrorRoute::kAction), d.error().message());
  }
  const Time now = deps_.clock.Now();
  PendingAction a;
  a.ActionID = RandToken(12);
  a.SessionID = s.SessionID;
  a.SignerID = s.SignerID;
  a.Action = b.Action;
  a.ResourceType = d->ResourceType;
  a.ResourceID = d->ResourceID;
  // The hash has to be taken before the next line moves the parameters away.
  a.ParamsHash = ParamsHash(params);
  a.Params = std::move(params);
  a.Nonce = RandToken(24);
  a.Title = d->Title;
  a.Details = d->Details;
  a.CreatedAt = now;
  a.ExpiresAt = now.Add(kActionTTL);
  a.Status = "pending";
  // Stored before the notification and the push go out, so that a phone which reacts at once finds
  // the action.
  deps_.sessions.CreateAction(a);
  log.Info("web_action_proposed", {{"action", a.Action},
                                   {"action_id", a.ActionID},
                                   {"resource_type", a.ResourceType},
                                   {"resource_id", a.ResourceID},
                                   {"session_id", s.SessionID},
                                   {"signer_id", s.SignerID}});
  // One text serves both the notification and the push, so the two describe the action in the same
  // words.
  const std::string body = JoinDetails(a.Details);
  core::notify::Event e;
  e.Kind = "web_action_requested";
  e.ID = a.ActionID;
  e.ExpiresAt = a.ExpiresAt;
  e.Content.Title = a.Title;
  e.Content.Body = body;
  deps_.notify.Notify(std::move(e));
  // A signer without a push token is no error: the proposal stands, and the phone can still find
  // it through ActionPending.
  if (!signer->PushToken.empty()) {
    deps_.push.SendWebActionPush(signer->PushToken, signer->PushSandbox, a.ActionID, a.Title, body);
  } else {
    log.Debug("web_action_no_push_token", {{"action_id", a.ActionID}, {"signer_id", s.SignerID}});
  }
  JSONObject out;
  out.Set("action_id", a.ActionID);
  out.Set("nonce", a.Nonce);
  out.Set("params_hash", a.ParamsHash);
  out.Set("wysiwys", Wysiwys{a.Title, a.Details});
  out.Set("expires_at", a.ExpiresAt.UTC().RFC3339());
  return httpapi::WriteJSON(200, out);
}

Response API::ActionPending(Request& req) {
  // The request-signature check in front lets a request naming a signer
  // through only with that signer's valid signature.
  const std::string& signer_id = req.Header("X-Device-Key-ID");
  if (signer_id.empty()) return Err(400, "X-Device-Key-ID required");
  const auto actions = deps_.sessions.PendingActionsForSigner(signer_id);
  json::Writer w;
  w.BeginObject();
  w.Key("actions");
  w.BeginArray();
  // With nothing waiting the loop adds nothing and the answer is {"actions":[]}, not an error.
  for (const auto& a : actions) w.Write(PendingView{a});
  w.EndArray();
  w.EndObject();
  return WriteJSONText(200, w.Take());
}

// Takes an action from pending to executed in three stages: checks on a snapshot, the claim by
// BeginApprove, then Execute and CompleteAction. A refusal before the claim leaves the action as
// it was, so a correct approval can still follow.
Response API::ActionApprove(Request& req) {
  api::common::ActionApprovalBody b;
  if (!DecodeBody(req, b)) return Err(400, "invalid request body");
  if (b.ActionID.empty() || b.Nonce.empty() || b.Signature.empty()) {
    return Err(400, "action_id, nonce, signature are required");
  }
  const std::string& signer_id = req.Header("X-Device-Key-ID");
  if (signer_id.empty()) return Err(401, "X-Device-Key-ID required");
  const Time now = deps_.clock.Now();
  // Limits how old a signed approval may be; the same TS goes into the text whose signature is
  // checked below.
  if (!WithinSkew(b.TS, kWebSkew, now)) return Err(400, "timestamp too old");
  const logging::Logger log = Weblog(req);
  // A copy to check against, not a claim: two requests may both get past this point with the same
  // action. An unknown id, a handled action and an expired one share one answer; an approval at
  // exactly ExpiresAt still passes here.
  auto a = deps_.sessions.ActionSnapshot(b.ActionID);
  if (!a || a->Status != "pending" || now.After(a->ExpiresAt)) {
    log.Warn("web_action_rejected",
             {{"reason", "action not found or expired"}, {"action_id", b.ActionID}, {"signer_id", signer_id}});
    return Err(404, "action not found or expired");
  }
  if (b.Nonce != a->Nonce) {
    log.Warn("web_action_rejected",
             {{"reason", "nonce mismatch"}, {"action_id", b.ActionID}, {"signer_id", signer_id}});
    return Err(400, "nonce mismatch");
  }
  // Being an admin is not enough: the approver must be the signer whose session made the proposal,
  // even if another admin's signature would verify.
  if (signer_id != a->SignerID) {
    log.Warn("web_action_rejected", {{"reason", "approver is not the session's signer"},
                                     {"action_id", b.ActionID},
                                     {"signer_id", signer_id},
                                     {"session_signer_id", a->SignerID}});
    return Err(403, "only the session's signer can approve this action");
  }
  // The signed text is rebuilt from the stored action and takes only TS from the request, so the
  // signature must match what was proposed and not what the approver's request claims.
  const std::string text = core::sig::WebAction(b.TS, *a);
  auto sig = base::Base64Decode(b.Signature);
  if (!sig) return Err(400, "invalid signature encoding");
  auto ok = deps_.signers.VerifySignature(signer_id, base::AsBytes(text), *sig);
  // A check that could not be carried out is refused in the same way as a signature that does not
  // match.
  if (!ok || !*ok) {
    log.Warn("web_action_rejected", {{"reason", "invalid action signature"},
                                     {"action_id", b.ActionID},
                                     {"signer_id", signer_id},
                                     {"action", a->Action}});
    return Err(403, "invalid action signature");
  }
  // The role is read at approval time, so a signer who lost the admin role after the proposal is
  // refused. The role text stays empty for a signer that is gone, so that the log line below can
  // still be written.
  port::SignerPtr signer = deps_.signers.Get(signer_id);
  const std::string role = signer ? signer->Role : "";
  if (!signer || !core::access::IsAdmin(*signer)) {
    log.Warn(
        "web_action_rejected",
        {{"reason", "signer is not an admin"}, {"action_id", b.ActionID}, {"signer_id", signer_id}, {"role", role}});
    return Err(403, "signer is not an admin");
  }
  // Refused before the action is claimed: it stays pending and can still be
  // approved once the freeze is lifted.
  if (deps_.freeze.IsFrozen() && !RunsWhileFrozen(a->Action)) return Err(503, "system is frozen");
  // Decides between approvals that passed the snapshot checks together: one that cannot claim the
  // action gets 409 and does not reach Execute.
  auto claimed = deps_.sessions.BeginApprove(b.ActionID, b.Nonce);
  if (!claimed) {
    log.Warn("web_action_rejected", {{"reason", "action already handled or expired (replay?)"},
                                     {"action_id", b.ActionID},
                                     {"signer_id", signer_id}});
    return Err(409, "action already handled or expired");
  }
  // The signature goes along with the role and the time read above, as evidence for the action.
  // The decoded bytes are moved out here, so `sig` must not be read after this line.
  const std::vector<core::ledger::Signature> sigs = {{signer_id, role, std::move(*sig), now}};
  auto result = deps_.actions.Execute(claimed->Action, *signer, *claimed, sigs);
  if (!result) {
    log.Error("web_action_failed", {{"action", claimed->Action},
                                    {"action_id", claimed->ActionID},
                                    {"resource_type", claimed->ResourceType},
                                    {"resource_id", claimed->ResourceID},
                                    {"signer_id", signer_id},
                                    {"error", result.error().message()}});
    // The outcome is stored on failure as well as on success, because the browser learns it from
    // ActionPoll and not from this answer, which goes to the phone.
    deps_.sessions.CompleteAction(claimed->ActionID, {}, result.error().message());
    return Err(api::common::StatusOf(result.error(), api::common::ErrorRoute::kAction), result.error().message());
  }
  deps_.sessions.CompleteAction(claimed->ActionID, *result, "");
  log.Info("web_action_executed", {{"action", claimed->Action},
                                   {"action_id", claimed->ActionID},
                                   {"resource_type", claimed->ResourceType},
                                   {"resource_id", claimed->ResourceID},
                                   {"signer_id", signer_id}});
  JSONObject out;
  out.Set("status", "executed");
  out.Set("result", JSONMap{*result});
  return httpapi::WriteJSON(200, out);
}

Response API::ActionPoll(Request& req, const Session& s) {
  const std::string& id = req.Query("action_id");
  if (id.empty()) return Err(400, "action_id required");
  auto a = deps_.sessions.ActionSnapshot(id);
  if (!a) return Err(404, "action not found");
  // Compares sessions and not signers, so a second session of the same signer cannot read the
  // outcome either.
  if (a->SessionID != s.SessionID) return Err(403, "not your action");
  JSONObject out;
  // A failed action still answers 200, since the poll itself worked; the failure shows in "status"
  // and "error". While the action is pending, only the status is sent.
  out.Set("status", a->Status);
  if (a->Status == "done") out.Set("result", JSONMap{a->Result});
  if (a->Status == "failed") out.Set("error", a->Err);
  return httpapi::WriteJSON(200, out);
}

}  // namespace kovrin::api::console
