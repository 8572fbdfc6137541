// Groups 4 to 6: notification channels and the push relay, root only.
#include "base/strings.h"
#include "core/access/role.h"
#include "core/notify/notify.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::signer::SignerRecord;

bool IsRoot(const SignerRecord& s) { return RoleOf(s) == core::access::Role::kRoot; }

Status NotifyGate(const Deps& deps, const SignerRecord& actor) {
  if (deps.Notify == nullptr) return Fail(ErrorKind::kNotConfigured, "notification channels are not available on this gateway");
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can manage notification channels");
  return Ok();
}

// The checked form of a save request.
struct NotifySavePlan {
  core::notify::Channel ch;  // what Save gets
  std::string kind;  // the stored kind for an edit, else the parameter
  std::string target;  // the masked destination to be saved
  std::string stored;  // the stored name; empty for a new channel

  std::string ResourceID() const { return ch.ID.empty() ? "new" : ch.ID; }
  std::string Name() const {
    if (!ch.Name.empty()) return ch.Name;
    if (!stored.empty()) return stored;
    return kind;
  }
};

Result<NotifySavePlan> PlanNotifySave(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  if (auto st = NotifyGate(deps, actor); !st) return st.error();
  NotifySavePlan plan;
  plan.ch.ID = TextParam(params, "channel_id");
  plan.ch.Kind = TextParam(params, "kind");
  plan.ch.Name = TextParam(params, "name");
  const std::optional<bool> enabled = FlagParam(params, "enabled");
  auto config = core::notify::ConfigFrom(TextParam(params, "url"), TextParam(params, "bot_token"),
                                         TextParam(params, "chat_id"));
  if (config) plan.ch.Config = *config;
  plan.kind = plan.ch.Kind;
  // A new channel rings unless told otherwise; an edit that does not say
  // keeps the stored flag, so renaming a disabled channel leaves it off.
  plan.ch.Enabled = enabled.value_or(true);
  if (!plan.ch.ID.empty()) {
    auto stored = deps.Notify->Channel(plan.ch.ID);
    if (!stored) return Fail(ErrorKind::kInternal, stored.error().message());
    if (!*stored) return Fail(ErrorKind::kNotFound, "notification channel not found");
    const port::ChannelView& v = **stored;
    if (!plan.ch.Kind.empty() && plan.ch.Kind != v.Kind) {
      return Fail(ErrorKind::kInvalid, "a channel's kind cannot change; create a new channel instead");
    }
    plan.kind = v.Kind;
    plan.target = v.Target;
    plan.stored = v.Name;
    if (!enabled) plan.ch.Enabled = v.Enabled;
  }
  if (plan.ch.ID.empty() && !config) return Fail(ErrorKind::kInvalid, "a destination is required: url, or bot_token and chat_id");
  if (config) {
    auto target = deps.Notify->Check(plan.kind, *config);
    if (!target) return Fail(ErrorKind::kInvalid, target.error().message());
    plan.target = std::move(*target);
  }
  return plan;
}

Result<Descriptor> BuildNotifySave(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto plan = PlanNotifySave(deps, proposer, params);
  if (!plan) return plan.error();
  return Descriptor{"notify_channel",
                    plan->ResourceID(),
                    plan->ch.ID.empty() ? "Add a notification channel" : "Change a notification channel",
                    {StrCat("Channel: ", plan->Name()), StrCat("Kind: ", plan->kind), StrCat("Sends to: ", plan->target),
                     StrCat("Enabled: ", plan->ch.Enabled ? "yes" : "no"),
                     "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}};
}

Result<ActionResult> ExecNotifySave(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                    const Signatures& sigs) {
  auto plan = PlanNotifySave(deps, approver, pending.Params);
  if (!plan) return plan.error();
  auto saved = deps.Notify->Save(plan->ch);
  if (!saved) return Fail(ErrorKind::kInvalid, saved.error().message());
  const bool created = plan->ch.ID.empty();
  json::Writer w;
  w.BeginObject();
  w.Field("channel_id", saved->ID);
  w.Field("created", created);
  w.Field("enabled", saved->Enabled);
  w.Field("kind", saved->Kind);
  w.Field("name", saved->Name);
  w.Field("target", plan->target);
  w.EndObject();
  auto recorded = Record(deps, approver, sigs, created ? "CREATE" : "UPDATE", "notify_channel", saved->ID, w.Take());
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "saved"}, {"channel_id", saved->ID}};
}

Result<port::ChannelView> PlanNotifyDelete(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  if (auto st = NotifyGate(deps, actor); !st) return st.error();
  const std::string id = TextParam(params, "channel_id");
  if (id.empty()) return Fail(ErrorKind::kInvalid, "channel_id is required");
  auto stored = deps.Notify->Channel(id);
  if (!stored) return Fail(ErrorKind::kInternal, stored.error().message());
  if (!*stored) return Fail(ErrorKind::kNotFound, "notification channel not found");
  return std::move(**stored);
}

Result<Descriptor> BuildNotifyDelete(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto v = PlanNotifyDelete(deps, proposer, params);
  if (!v) return v.error();
  return Descriptor{"notify_channel",
                    TextParam(params, "channel_id"),
                    "Remove a notification channel",
                    {StrCat("Channel: ", v->Name), StrCat("Kind: ", v->Kind), StrCat("Sends to: ", v->Target),
                     "Effect: this channel stops hearing about access requests"}};
}

Result<ActionResult> ExecNotifyDelete(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  auto v = PlanNotifyDelete(deps, approver, pending.Params);
  if (!v) return v.error();
  const std::string id = TextParam(pending.Params, "channel_id");
  if (auto st = deps.Notify->Delete(id); !st) return Fail(ErrorKind::kInternal, st.error().message());
  auto recorded =
      Record(deps, approver, sigs, "DELETE", "notify_channel", id,
             TextsPayload({{"channel_id", id}, {"kind", v->Kind}, {"name", v->Name}, {"target", v->Target}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "deleted"}, {"channel_id", id}};
}

// ---- push_relay_enroll ----

Result<std::string> PlanRelayEnroll(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  if (deps.Relay == nullptr) return Fail(ErrorKind::kNotConfigured, "the push relay cannot be turned on from the app on this gateway");
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can turn on the push relay");
  std::string customer_id = TextParam(params, "customer_id");
  if (auto st = deps.Relay->Check(customer_id); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  return customer_id;
}

Result<Descriptor> BuildRelayEnroll(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto id = PlanRelayEnroll(deps, proposer, params);
  if (!id) return id.error();
  return Descriptor{"system",
                    "push_relay",
                    "Turn on phone notifications through Harbrane",
                    {StrCat("Register as: ", *id), StrCat("Gateway address: ", deps.Relay->PublicURL()),
                     "Effect: approval pushes go through Harbrane's relay, sealed to each phone's key",
                     "Harbrane must approve this gateway before any phone rings"}};
}

Result<ActionResult> ExecRelayEnroll(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                     const Signatures& sigs) {
  auto id = PlanRelayEnroll(deps, approver, pending.Params);
  if (!id) return id.error();
  if (auto st = deps.Relay->Enroll(*id); !st) return Fail(ErrorKind::kConflict, st.error().message());
  auto recorded = Record(deps, approver, sigs, "CREATE", "system", "push_relay",
                         TextsPayload({{"customer_id", *id}, {"public_url", deps.Relay->PublicURL()}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "registering"}, {"customer_id", *id}};
}

// ---- push_relay_leave ----

Result<std::string> PlanRelayLeave(const Deps& deps, const SignerRecord& actor) {
  if (deps.Relay == nullptr) return Fail(ErrorKind::kNotConfigured, "the push relay cannot be changed from the app on this gateway");
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can turn off the push relay");
  auto id = deps.Relay->CheckLeave();
  if (!id) return Fail(ErrorKind::kInvalid, id.error().message());
  return std::move(*id);
}

Result<Descriptor> BuildRelayLeave(const Deps& deps, const SignerRecord& proposer, const ActionParams&) {
  auto id = PlanRelayLeave(deps, proposer);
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
  auto id = PlanRelayLeave(deps, approver);
  if (!id) return id.error();
  if (auto st = deps.Relay->Leave(); !st) return Fail(ErrorKind::kConflict, st.error().message());
  auto recorded = Record(deps, approver, sigs, "DELETE", "system", "push_relay", TextsPayload({{"customer_id", *id}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "left"}, {"customer_id", *id}};
}

}  // namespace

void AddNotifyActions(ActionTable& t) {
  t["notify_channel_save"] = {BuildNotifySave, ExecNotifySave};
  t["notify_channel_delete"] = {BuildNotifyDelete, ExecNotifyDelete};
}
void AddRelayEnrollAction(ActionTable& t) { t["push_relay_enroll"] = {BuildRelayEnroll, ExecRelayEnroll}; }
void AddRelayLeaveAction(ActionTable& t) { t["push_relay_leave"] = {BuildRelayLeave, ExecRelayLeave}; }

}  // namespace kovrin::webadmin::internal
