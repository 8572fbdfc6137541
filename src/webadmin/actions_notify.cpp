// Groups 4 to 6: notification channels and the push relay, root only.
#include "base/strings.h"
#include "core/notify/notify.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::signer::SignerRecord;

// Manages notification channels and the registration with the push relay. Every action is checked
// and described by a Build function, and carried out by its Exec partner once approved, with
// deps.System doing the work in both halves. A channel save goes through this reader each time, so
// check and change see the same settings. The relay actions share one descriptor resource,
// "push_relay", and are registered apart from the channel actions.
port::ChannelSaveAsk SaveAsk(const ActionParams& params) {
  return {.ChannelID = TextParam(params, "channel_id"),
          .Kind = TextParam(params, "kind"),
          .Name = TextParam(params, "name"),
          .Enabled = FlagParam(params, "enabled"),
          .Config = core::notify::ConfigFrom(TextParam(params, "url"), TextParam(params, "bot_token"),
                                             TextParam(params, "chat_id"))};
}

Result<Descriptor> BuildNotifySave(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto plan = deps.System->CheckSaveChannel(ActorOf(deps, proposer), SaveAsk(params));
  if (!plan) return plan.error();
  // An empty id in the plan means a new channel. It has no id to show yet, so the descriptor uses
  // "new" as its resource and changes its title; otherwise the existing id is named.
  const bool created = plan->ChannelID.empty();
  return Descriptor{"notify_channel",
                    created ? "new" : plan->ChannelID,
                    created ? "Add a notification channel" : "Change a notification channel",
                    {StrCat("Channel: ", plan->Name), StrCat("Kind: ", plan->Kind), StrCat("Sends to: ", plan->Target),
                     StrCat("Enabled: ", plan->Enabled ? "yes" : "no"),
                     "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}};
}

Result<ActionResult> ExecNotifySave(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                    const Signatures& sigs) {
  // The id in the answer must come from the saved channel: for a new one the channel_id parameter
  // is empty.
  auto saved = deps.System->SaveChannel(ActorOf(deps, approver, sigs), SaveAsk(pending.Params));
  if (!saved) return saved.error();
  return ActionResult{{"status", "saved"}, {"channel_id", saved->ChannelID}};
}

Result<Descriptor> BuildNotifyDelete(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const std::string id = TextParam(params, "channel_id");
  // Returns the channel as it stands, so the approver sees its name, kind and target instead of a
  // bare id.
  auto v = deps.System->CheckDeleteChannel(ActorOf(deps, proposer), id);
  if (!v) return v.error();
  return Descriptor{"notify_channel",
                    id,
                    "Remove a notification channel",
                    {StrCat("Channel: ", v->Name), StrCat("Kind: ", v->Kind), StrCat("Sends to: ", v->Target),
                     "Effect: this channel stops hearing about access requests"}};
}

Result<ActionResult> ExecNotifyDelete(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "channel_id");
  // DeleteChannel returns only a status, so the answer repeats the id from the parameters.
  if (auto st = deps.System->DeleteChannel(ActorOf(deps, approver, sigs), id); !st) return st.error();
  return ActionResult{{"status", "deleted"}, {"channel_id", id}};
}

// ---- push_relay_enroll ----

Result<Descriptor> BuildRelayEnroll(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  // The descriptor takes the customer id and the public address from the plan, which lets the
  // approver see under what name and address the gateway will register.
  auto plan = deps.System->CheckEnrollRelay(ActorOf(deps, proposer), TextParam(params, "customer_id"));
  if (!plan) return plan.error();
  return Descriptor{"system",
                    "push_relay",
                    "Turn on phone notifications through Harbrane",
                    {StrCat("Register as: ", plan->CustomerID), StrCat("Gateway address: ", plan->PublicURL),
                     "Effect: approval pushes go through Harbrane's relay, sealed to each phone's key",
                     "Harbrane must approve this gateway before any phone rings"}};
}

Result<ActionResult> ExecRelayEnroll(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                     const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "customer_id");
  if (auto st = deps.System->EnrollRelay(ActorOf(deps, approver, sigs), id); !st) return st.error();
  // The status is "registering" and not "enrolled" because, as the descriptor says, the relay's
  // side must still approve the gateway.
  return ActionResult{{"status", "registering"}, {"customer_id", id}};
}

// ---- push_relay_leave ----

Result<Descriptor> BuildRelayLeave(const Deps& deps, const SignerRecord& proposer, const ActionParams&) {
  // Leaving takes no parameters. The check finds the current registration and returns its id, and
  // fails when it cannot give one.
  auto id = deps.System->CheckLeaveRelay(ActorOf(deps, proposer));
  if (!id) return id.error();
  return Descriptor{"system",
                    "push_relay",
                    "Stop phone notifications through Harbrane",
                    {StrCat("Registered as: ", *id),
                     "Effect: the registration is withdrawn from Harbrane's relay and its name is freed",
                     "Approvers' phones stop ringing until root turns the relay on again"}};
}

Result<ActionResult> ExecRelayLeave(const Deps& deps, const SignerRecord& approver, const PendingAction&,
                                    const Signatures& sigs) {
  // The pending action is unused, so the customer id in the answer can only come from the change
  // itself.
  auto id = deps.System->LeaveRelay(ActorOf(deps, approver, sigs));
  if (!id) return id.error();
  return ActionResult{{"status", "left"}, {"customer_id", *id}};
}

}  // namespace

// Fills in the channel actions only. The relay actions have functions of their own below, so a
// caller can offer either of them without the other.
void AddNotifyActions(ActionTable& t) {
  t["notify_channel_save"] = {BuildNotifySave, ExecNotifySave};
  t["notify_channel_delete"] = {BuildNotifyDelete, ExecNotifyDelete};
}
void AddRelayEnrollAction(ActionTable& t) { t["push_relay_enroll"] = {BuildRelayEnroll, ExecRelayEnroll}; }
void AddRelayLeaveAction(ActionTable& t) { t["push_relay_leave"] = {BuildRelayLeave, ExecRelayLeave}; }

}  // namespace kovrin::webadmin::internal
