/*
 * Carries out an administrator's system-wide changes: the freeze, diagnostic reports, minimum
 * client versions, notification channels, firewall grants and the push relay. A change to stored
 * state enters the lane and hands Commit its record writes and ledger entries as one unit; the
 * freeze state itself changes in a callback that runs after the commit. The Check methods serve
 * proposals, and the matching change runs the same checks again, because roles, time and stored
 * state can differ by then. Firewall and relay changes work the other way round: the outside call
 * comes first, then RecordAfter writes its entry and reports when that fails.
 */
#include "admin/system.h"

#include <stop_token>
#include <utility>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "freeze/freeze.h"
#include "port/record_writes.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::access::RoleOf;
using core::device::ClientPolicy;

Error Fail(ErrorKind kind, std::string message) { return Error::Of(kind, std::move(message)); }

// A diagnostic report is stored whole in the append-only ledger by any
// approved signer, so its size is bounded.
constexpr size_t kMaxReportBytes = 64 * 1024;

// Asked for only when a change is proposed. The change itself plans with a lead of zero, since the
// approval may use up part of these hours.
constexpr Duration kProposalLead = Duration::Hours(24);
// 366 days, so that the same date next year passes even when a leap day lies between.
constexpr Duration kLatestDeadline = Duration::Hours(24 * 366);
constexpr size_t kMaxPolicyReason = 200;  // code points

// The "component" of the change's ledger log lines, as each surface has
// always named it.
std::string_view Component(const port::AdminActor& actor) {
  return actor.Surface == port::AdminSurface::kRoute ? "audit" : "webadmin";
}

bool IsRoot(const port::AdminActor& actor) { return RoleOf(actor.Signer) == core::access::Role::kRoot; }

}  // namespace

// The id generator is first used in AllowAddress; checking it here shows a missing one at
// construction and not at the first firewall grant.
System::System(Deps deps) : d_(std::move(deps)) { KOVRIN_CHECK(d_.new_id != nullptr); }

// ---- the freeze

Status System::CheckFreeze(const port::AdminActor& actor) {
  // Looks at the role only, not at the state of the freeze, so a proposal can pass this check and
  // still be refused by Freeze.
  if (!freeze::CanFreeze(RoleOf(actor.Signer)))
    return Fail(ErrorKind::kForbidden, "only super_admin can freeze the system");
  return Ok();
}

Status System::Freeze(const port::AdminActor& actor, const std::string& reason) {
  // The role comes from the actor alone, so it is checked before waiting for the lane. The freeze
  // state is read after Enter, because another change may alter it during the wait.
  if (auto st = CheckFreeze(actor); !st) return st;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Refused only while a hard freeze holds, which is the stronger state:
  // nothing is changed and nothing recorded.
  if (d_.freeze.IsHardFrozen()) return Fail(ErrorKind::kConflict, "cannot soft freeze: already in hard freeze");
  // There are no record rows to write, hence the empty writes; the unit is the ledger entry alone.
  // If the commit fails, the callback does not run and the system stays as it was, with no entry
  // to contradict it.
  auto done = d_.lane.Commit(*hold, actor, Component(actor), {}, {core::admin::FreezeEntry({reason})},
                             [&](const std::vector<core::ledger::LedgerEntry>&) {
                               // Every change of the state takes the lane, and the state was
                               // checked under it.
                               const Status st = d_.freeze.TriggerSoftFreeze(freeze::kTriggerManual, reason);
                               // The entry is already committed here, so an error could not be
                               // returned without leaving a ledger that tells of a freeze which
                               // did not happen.
                               KOVRIN_CHECK(st.ok());
                             });
  if (!done) return done.error();
  return Ok();
}

// Returns the kind of freeze the actor may lift. The kind is settled first because a role's right
// can differ between the two. With no freeze at all the answer is "soft", so callers that need a
// frozen system must ask IsFrozen as well, as Unfreeze does.
Result<std::string> System::CheckUnfreeze(const port::AdminActor& actor) {
  std::string kind = d_.freeze.IsHardFrozen() ? "hard" : "soft";
  if (!RoleOf(actor.Signer).CanUnfreeze(kind)) {
    return Fail(ErrorKind::kForbidden, StrCat(actor.Signer.Role, " cannot unfreeze ", kind, " freeze"));
  }
  return kind;
}

Status System::Unfreeze(const port::AdminActor& actor, const std::string& reason) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Checked under the lane, unlike the role in Freeze: the right depends on the kind, and a soft
  // freeze could turn hard while this call waits to enter.
  if (auto kind = CheckUnfreeze(actor); !kind) return kind.error();
  // Comes after the role check, so an actor without the right gets kForbidden whether or not the
  // system is frozen.
  if (!d_.freeze.IsFrozen()) return Fail(ErrorKind::kInvalid, "system is not frozen");
  auto done = d_.lane.Commit(*hold, actor, Component(actor), {}, {core::admin::UnfreezeEntry({reason})},
                             [&](const std::vector<core::ledger::LedgerEntry>&) {
                               const Status st = d_.freeze.Unfreeze(actor.Signer.SignerID, reason);
                               KOVRIN_CHECK(st.ok());
                             });
  if (!done) return done.error();
  return Ok();
}

// ---- diagnostic reports

Status System::StoreTestReport(const port::AdminActor& actor, const core::admin::TestReport& report) {
  if (report.Report.empty()) return Fail(ErrorKind::kInvalid, "report is required");
  // The limit is in bytes and inclusive: a report of exactly 65536 bytes is stored, one of 65537
  // is refused.
  if (report.Report.size() > kMaxReportBytes) {
    return Fail(ErrorKind::kInvalid, "report too large (at most 65536 bytes)");
  }
  // A missing summary and a missing key both count as 0, so the log line carries all four numbers
  // for every report that gets this far. These counts go to the log only; the entry is built from
  // the report itself.
  const auto count = [&](const char* key) -> int64_t {
    if (!report.Summary) return 0;
    auto it = report.Summary->find(key);
    return it == report.Summary->end() ? 0 : it->second;
  };
  // Logged before the lane is entered, so this line appears even when the entry cannot be
  // committed afterwards.
  actor.Log.With({{"component", "diag"}})
      .Info("diag_report", {{"signer_id", actor.Signer.SignerID},
                            {"client", report.Client},
                            {"passed", count("passed")},
                            {"failed", count("failed")},
                            {"skipped", count("skipped")},
                            {"total", count("total")}});
  // A report is the reporter's word, not a signed change.
  port::AdminActor reporter = actor;
  // Cleared on a copy, because the actor belongs to the caller; Commit is given the copy and so
  // sees no signatures.
  reporter.Signatures.clear();
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  auto done = d_.lane.Commit(*hold, reporter, "diag", {}, {core::admin::TestReportEntry(report, d_.clock.Now())});
  if (!done) return done.error();
  return Ok();
}

// ---- minimum client versions

Result<ClientPolicy> System::PlanPolicy(const port::AdminActor& actor, const port::ClientPolicyAsk& ask, Duration lead,
                                        std::string_view verb) {
  // Shared by the proposals and the changes, which differ only in `lead`: 24 hours for the first,
  // zero for the second. The gate runs before any value is looked at, so an actor who is not root
  // is told that and nothing about the values.
  if (auto c = PolicyComponent(actor, ask.Component, verb); !c) return c.error();
  // The trimmed text is both what is validated and what is stored: " 1.4.0 " is kept as "1.4.0".
  const std::string min_version(base::TrimSpace(ask.MinVersion));
  if (!core::device::ValidMinVersion(min_version)) {
    return Fail(ErrorKind::kInvalid, "min_version must be dotted numbers, such as 1.4.0");
  }
  if (!ask.Deadline) {
    return Fail(ErrorKind::kInvalid, "deadline must be an RFC 3339 time, such as 2026-10-20T00:00:00Z");
  }
  const Time deadline = *ask.Deadline;
  const Time now = d_.clock.Now();
  // Only a positive lead applies this rule. With a lead of 24 hours and now at 10:00 on 1 March,
  // 09:59 on 2 March is refused and 10:00 is accepted, because Before is strict.
  if (lead > Duration() && deadline.Before(now.Add(lead))) {
    return Fail(ErrorKind::kInvalid, "deadline must be at least 24 hours from now, so machines have time to update");
  }
  // A conflict and not an invalid value: when a proposal is carried out, the same deadline was
  // acceptable earlier and time has overtaken it. A deadline equal to now counts as passed.
  if (!deadline.After(now)) {
    return Fail(ErrorKind::kConflict, "the deadline has passed; propose the change again with a later one");
  }
  // Measured from the current time on every call, so a deadline that passed this limit when
  // proposed still passes it at a later approval.
  if (deadline.After(now.Add(kLatestDeadline))) return Fail(ErrorKind::kInvalid, "deadline must be within a year");
  const std::string reason(base::TrimSpace(ask.Reason));
  // Counted in code points after trimming, so 200 letters of two bytes each pass although they
  // take 400 bytes.
  if (base::CodePointCount(reason) > kMaxPolicyReason) {
    return Fail(ErrorKind::kInvalid, "reason must be 200 characters or fewer");
  }
  // SetBy and SetAt stay unset here. The methods that store a policy fill them in, so a plan
  // returned by a check names no one as its setter.
  ClientPolicy p;
  p.Component = ask.Component;
  p.MinVersion = min_version;
  p.Deadline = deadline.UTC();
  p.Reason = reason;
  return p;
}

// Plans both components with one deadline and one reason, and stops at the first that fails, so
// the caller gets either two valid policies or one error.
Result<std::array<ClientPolicy, 2>> System::PlanPolicies(const port::AdminActor& actor,
                                                         const port::ClientPoliciesAsk& ask, Duration lead) {
  std::array<ClientPolicy, 2> out;
  // Paired by index with core::device::kComponents in the loop below. The two lists must keep the
  // same order, or each client would be given the other's minimum.
  const std::array<const std::string*, 2> versions = {&ask.DesktopMinVersion, &ask.CLIMinVersion};
  for (size_t i = 0; i < 2; ++i) {
    port::ClientPolicyAsk one{std::string(core::device::kComponents[i]), *versions[i], ask.Deadline, ask.Reason};
    auto p = PlanPolicy(actor, one, lead, "set");
    if (!p) return p.error();
    out[i] = std::move(*p);
  }
  return out;
}

// The gate for setting and for removing a minimum: first the gateway's switch, then the role, then
// the component's name. `verb` only completes the refusal's wording, and the component comes back
// unchanged.
Result<std::string> System::PolicyComponent(const port::AdminActor& actor, const std::string& component,
                                            std::string_view verb) const {
  if (!d_.client_policies) {
    return Fail(ErrorKind::kNotConfigured, "minimum client versions are switched off on this gateway");
  }
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, StrCat("only root can ", verb, " a minimum client version"));
  if (component != core::device::kComponentClient && component != core::device::kComponentCLI) {
    return Fail(ErrorKind::kInvalid, "component must be zor-client or zor-cli");
  }
  return component;
}

// Builds one ledger entry for each policy and commits them all with their rows in a single unit.
// The policies must already be planned and stamped; nothing is checked here.
Status System::CommitPolicies(const port::AdminActor& actor, const std::vector<ClientPolicy>& policies) {
  std::vector<core::ledger::NewEntryParams> entries;
  for (const ClientPolicy& p : policies) entries.push_back(core::admin::ClientPolicySetEntry(p));
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  auto done = d_.lane.Commit(
      *hold, actor, Component(actor),
      [&](port::RecordWrites& w) -> Status {
        for (const ClientPolicy& p : policies) {
          // The first failed write ends the unit, so a row written before it in this loop is not
          // kept either.
          if (auto st = w.PutClientPolicy(p); !st) return st;
        }
        return Ok();
      },
      std::move(entries));
  if (!done) return done.error();
  return Ok();
}

// Called only after a successful commit, so listeners do not hear of a change that was refused. It
// returns nothing and does nothing without an announcer: a notification has no say in whether the
// change succeeded.
void System::Announce(std::string id, std::string_view topic) {
  if (d_.announce == nullptr) return;
  core::notify::Event e;
  e.Kind = std::string(core::notify::kAdminNotify);
  e.ID = std::move(id);
  e.Topic = std::string(topic);
  d_.announce->Notify(std::move(e));
}

Result<ClientPolicy> System::CheckClientPolicy(const port::AdminActor& actor, const port::ClientPolicyAsk& ask) {
  return PlanPolicy(actor, ask, kProposalLead, "set");
}

Result<ClientPolicy> System::SetClientPolicy(const port::AdminActor& actor, const port::ClientPolicyAsk& ask) {
  // With a zero lead the deadline need only lie ahead. A change proposed on Monday at 09:00 for
  // Wednesday at 09:00 and approved on Tuesday at 20:00 has 13 hours left; the 24-hour rule would
  // refuse it.
  auto p = PlanPolicy(actor, ask, Duration(), "set");
  if (!p) return p.error();
  p->SetBy = actor.Signer.SignerID;
  p->SetAt = d_.clock.Now().UTC();
  if (auto st = CommitPolicies(actor, {*p}); !st) return st.error();
  Announce(p->Component, "client_policy_set");
  return p;
}

Result<std::array<ClientPolicy, 2>> System::CheckClientPolicies(const port::AdminActor& actor,
                                                                const port::ClientPoliciesAsk& ask) {
  return PlanPolicies(actor, ask, kProposalLead);
}

Result<std::array<ClientPolicy, 2>> System::RequireClientPolicies(const port::AdminActor& actor,
                                                                  const port::ClientPoliciesAsk& ask) {
  auto ps = PlanPolicies(actor, ask, Duration());
  if (!ps) return ps.error();
  // The clock is read once, so that both policies carry the same SetAt.
  const Time now = d_.clock.Now().UTC();
  for (ClientPolicy& p : *ps) {
    p.SetBy = actor.Signer.SignerID;
    p.SetAt = now;
  }
  // Both minimums or neither: a half-stored requirement would leave one
  // client held to a deadline its admin meant for both.
  if (auto st = CommitPolicies(actor, {(*ps)[0], (*ps)[1]}); !st) return st.error();
  // One event stands for the pair, under a common id and not a component's name as in
  // SetClientPolicy.
  Announce("client_policy", "client_policy_set");
  return ps;
}

Result<std::string> System::CheckClearClientPolicy(const port::AdminActor& actor, const std::string& component) {
  // Whether a minimum is set is not asked, since clearing one that is absent succeeds too.
  return PolicyComponent(actor, component, "remove");
}

Result<std::string> System::ClearClientPolicy(const port::AdminActor& actor, const std::string& component) {
  auto c = PolicyComponent(actor, component, "remove");
  if (!c) return c.error();
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  auto done = d_.lane.Commit(*hold, actor, Component(actor),
                             [&](port::RecordWrites& w) -> Status {
                               // Removing a minimum that is not set changes nothing, and is
                               // recorded all the same.
                               Status st = w.DeleteClientPolicy(*c);
                               if (!st && st.error().Is(port::ErrRecordNotFound())) return Ok();
                               return st;
                             },
                             {core::admin::ClientPolicyClearedEntry(*c)});
  if (!done) return done.error();
  Announce(*c, "client_policy_cleared");
  return c;
}

// ---- team notification channels

Status System::ChannelGate(const port::AdminActor& actor) const {
  // Tested first because the channel methods use d_.channels without a further null check; they
  // must pass this gate before touching it.
  if (d_.channels == nullptr) {
    return Fail(ErrorKind::kNotConfigured, "notification channels are not available on this gateway");
  }
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can manage notification channels");
  return Ok();
}

Result<System::SavePlan> System::PlanSave(const port::AdminActor& actor, const port::ChannelSaveAsk& ask) {
  // Builds two views of one save: `channel`, which goes on to be prepared and stored, and `shown`,
  // which an administrator sees. In an edit that omits the kind or name, `channel` keeps them
  // empty while `shown` takes the stored ones.
  if (auto st = ChannelGate(actor); !st) return st.error();
  SavePlan plan;
  core::notify::Channel& ch = plan.channel;
  ch.ID = ask.ChannelID;
  ch.Kind = ask.Kind;
  ch.Name = ask.Name;
  if (ask.Config) ch.Config = *ask.Config;
  std::string kind = ch.Kind;
  std::string target;
  std::string stored_name;
  // A new channel rings unless told otherwise; an edit that does not say
  // keeps the stored flag, so renaming a disabled channel leaves it off.
  ch.Enabled = ask.Enabled.value_or(true);
  // An id means an edit. The lookup has two layers: an error in the outer one is a failed read, an
  // empty inner one means there is no such channel.
  if (!ch.ID.empty()) {
    auto stored = d_.channels->Channel(ch.ID);
    if (!stored) return Fail(ErrorKind::kInternal, stored.error().message());
    if (!*stored) return Fail(ErrorKind::kNotFound, "notification channel not found");
    const port::ChannelView& v = **stored;
    // Naming the kind again in an edit is accepted as long as it equals the stored one.
    if (!ch.Kind.empty() && ch.Kind != v.Kind) {
      return Fail(ErrorKind::kInvalid, "a channel's kind cannot change; create a new channel instead");
    }
    kind = v.Kind;
    target = v.Target;
    stored_name = v.Name;
    if (!ask.Enabled) ch.Enabled = v.Enabled;
  }
  // Only a new channel must bring a destination; an edit without one goes on showing the stored
  // target.
  if (ch.ID.empty() && !ask.Config) {
    return Fail(ErrorKind::kInvalid, "a destination is required: url, or bot_token and chat_id");
  }
  // Checked against `kind`, which for an edit is the stored kind even when the request left it
  // out. The text returned replaces the stored target in what is shown.
  if (ask.Config) {
    auto checked = d_.channels->Check(kind, *ask.Config);
    if (!checked) return Fail(ErrorKind::kInvalid, checked.error().message());
    target = std::move(*checked);
  }
  plan.shown.ChannelID = ch.ID;
  plan.shown.Kind = kind;
  // The requested name wins, then the stored one, then the kind. An edit of "ops" that gives no
  // name shows "ops"; a new channel without a name shows its kind.
  plan.shown.Name = !ch.Name.empty() ? ch.Name : !stored_name.empty() ? stored_name : kind;
  plan.shown.Target = std::move(target);
  plan.shown.Enabled = ch.Enabled;
  return plan;
}

Result<port::ChannelSavePlan> System::CheckSaveChannel(const port::AdminActor& actor, const port::ChannelSaveAsk& ask) {
  auto plan = PlanSave(actor, ask);
  if (!plan) return plan.error();
  // Only `shown` is handed out; the channel with its raw Config stays behind in the plan.
  return std::move(plan->shown);
}

Result<core::admin::ChannelSaved> System::SaveChannel(const port::AdminActor& actor, const port::ChannelSaveAsk& ask) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Planned under the lane, because the plan copies the stored enabled flag. Read earlier, a
  // rename could write back "enabled" over a switch-off committed while it waited.
  auto plan = PlanSave(actor, ask);
  if (!plan) return plan.error();
  auto ch = d_.channels->Prepare(plan->channel);
  if (!ch) return Fail(ErrorKind::kInvalid, ch.error().message());
  // Created is judged by the plan's id, which is empty just for a new channel, whereas the id
  // recorded is the one Prepare returned.
  core::admin::ChannelSaved saved{.ChannelID = ch->ID,
                                  .Created = plan->shown.ChannelID.empty(),
                                  .Enabled = ch->Enabled,
                                  .Kind = ch->Kind,
                                  .Name = ch->Name,
                                  .Target = plan->shown.Target};
  auto done =
      d_.lane.Commit(*hold, actor, Component(actor), [&](port::RecordWrites& w) { return w.PutNotifyChannel(*ch); },
                     {core::admin::ChannelSavedEntry(saved)});
  if (!done) return done.error();
  return saved;
}

Result<port::ChannelView> System::CheckDeleteChannel(const port::AdminActor& actor, const std::string& channel_id) {
  if (auto st = ChannelGate(actor); !st) return st.error();
  if (channel_id.empty()) return Fail(ErrorKind::kInvalid, "channel_id is required");
  auto stored = d_.channels->Channel(channel_id);
  if (!stored) return Fail(ErrorKind::kInternal, stored.error().message());
  if (!*stored) return Fail(ErrorKind::kNotFound, "notification channel not found");
  return std::move(**stored);
}

Status System::DeleteChannel(const port::AdminActor& actor, const std::string& channel_id) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Read again under the lane, and also needed for the entry: the kind, name and target it records
  // come from this view.
  auto v = CheckDeleteChannel(actor, channel_id);
  if (!v) return v.error();
  auto done = d_.lane.Commit(*hold, actor, Component(actor),
                             [&](port::RecordWrites& w) -> Status {
                               // Gone since it was read (another gateway removed it).
                               Status st = w.DeleteNotifyChannel(channel_id);
                               // Unlike in ClearClientPolicy, a row already gone fails the unit,
                               // so no entry claims a removal that this call did not make.
                               if (!st && st.error().Is(port::ErrRecordNotFound())) {
                                 return Fail(ErrorKind::kNotFound, "notification channel not found");
                               }
                               return st;
                             },
                             {core::admin::ChannelDeletedEntry({channel_id, v->Kind, v->Name, v->Target})});
  if (!done) return done.error();
  return Ok();
}

// ---- firewall grants and the push relay: an outside call, then its entry

Status System::RecordAfter(const port::AdminActor& actor, core::ledger::NewEntryParams entry, std::string_view done) {
  // Runs when the outside call has already been made, so a failure here can be reported but not
  // undone. `done` says in words what happened outside and opens the error text. The copy is kept
  // because the entry is moved into Commit, while the log line below still needs its action and
  // ids.
  const core::ledger::NewEntryParams shown = entry;
  Status st = [&]() -> Status {
    auto hold = d_.lane.Enter();
    if (!hold) return hold.error();
    auto committed = d_.lane.Commit(*hold, actor, Component(actor), {}, {std::move(entry)});
    if (!committed) return committed.error();
    return Ok();
  }();
  if (st) return Ok();
  // An unknown outcome is kept apart from a plain failure: the entry may exist after all, so the
  // answer must not claim that it is missing.
  const bool unknown = st.error().Is(port::ErrOutcomeUnknown());
  // The lane's own line says the unit was not made; this one says what
  // stands without its entry.
  actor.Log.With({{"component", Component(actor)}})
      .Error("admin_change_unrecorded", {{"action", shown.Action},
                                         {"resource_type", shown.ResourceType},
                                         {"resource_id", shown.ResourceID},
                                         {"actor", actor.Signer.SignerID},
                                         {"done", done},
                                         {"error", st.error().message()}});
  if (unknown) {
    return Fail(ErrorKind::kUnavailable,
                StrCat(done, ", but whether its ledger entry was written is not known: ", st.error().message()));
  }
  return Fail(ErrorKind::kInternal, StrCat(done, ", but its ledger entry could not be written"));
}

// Callers go on with the prefix that CheckAddress returns, not with the address as typed, so the
// hook, the entry and the answer all name the same thing.
Result<std::string> System::PlanFirewall(const port::AdminActor& actor, const std::string& address,
                                         std::string_view refusal) const {
  if (d_.net == nullptr) {
    return Fail(ErrorKind::kNotConfigured,
                "this gateway has no firewall hook configured ([netaccess] hook in gateway.toml)");
  }
  if (!RoleOf(actor.Signer).CanGrantNetworkAccess()) return Fail(ErrorKind::kForbidden, std::string(refusal));
  auto prefix = d_.net->CheckAddress(address);
  if (!prefix) return Fail(ErrorKind::kInvalid, prefix.error().message());
  return std::move(*prefix);
}

Result<port::AddressGrantPlan> System::CheckAllowAddress(const port::AdminActor& actor,
                                                         const port::AddressGrantAsk& ask) {
  auto prefix = PlanFirewall(actor, ask.Address, "only super_admin and root can open the firewall");
  if (!prefix) return prefix.error();
  // The window is what d_.net makes of the requested TTL; AllowAddress counts the expiry from it
  // and not from the TTL.
  return port::AddressGrantPlan{std::move(*prefix), d_.net->Window(ask.TTL)};
}

Result<port::AddressGrant> System::AllowAddress(const port::AdminActor& actor, const port::AddressGrantAsk& ask) {
  auto plan = CheckAllowAddress(actor, ask);
  if (!plan) return plan.error();
  // The first eight characters of a new id: "3f9a1c7e-52d0" gives "gr_3f9a1c7e".
  const std::string grant_id = StrCat("gr_", d_.new_id().substr(0, 8));
  // Counted from the moment the grant is carried out, so time spent waiting for approval does not
  // shorten it.
  const Time expiry = d_.clock.Now().Add(plan->Window);
  const std::string expires_at = expiry.UTC().RFC3339();
  // The hook runs outside the lane: other changes need not wait for it.
  port::HookOutcome out = d_.net->Allow(std::stop_token{}, grant_id, plan->Prefix, actor.Signer.SignerID, expiry);
  core::admin::NetworkGrant g{grant_id, plan->Prefix, expires_at, ask.Reason, out.Output, std::nullopt};
  if (!out.Result) g.Error = out.Result.error().message();
  // Written whether or not the hook succeeded: the firewall may have been
  // changed half-way, and the administrator needs the hook's words.
  if (!out.Result) {
    const std::string failed = StrCat("firewall hook failed: ", out.Result.error().message());
    // The failure takes the place of `done`, so if the entry is lost as well the caller reads both
    // facts in one message. The kind stays kUnavailable either way, whatever RecordAfter returned.
    if (auto st = RecordAfter(actor, core::admin::NetworkGrantEntry(g), failed); !st) {
      return Fail(ErrorKind::kUnavailable, st.error().message());
    }
    return Fail(ErrorKind::kUnavailable, failed);
  }
  const std::string done =
      StrCat("the firewall was opened for ", plan->Prefix, " until ", expires_at, " (grant ", grant_id, ")");
  // The firewall is open by now even if this returns an error, which is why `done` carries the
  // prefix, the expiry and the grant id: the caller has no other answer to learn them from.
  if (auto st = RecordAfter(actor, core::admin::NetworkGrantEntry(g), done); !st) return st.error();
  return port::AddressGrant{grant_id, plan->Prefix, expires_at, out.Output};
}

Result<std::string> System::CheckRevokeAddress(const port::AdminActor& actor, const std::string& address) {
  return PlanFirewall(actor, address, "only super_admin and root can change the firewall");
}

Result<port::AddressRevoke> System::RevokeAddress(const port::AdminActor& actor, const port::AddressRevokeAsk& ask) {
  auto prefix = CheckRevokeAddress(actor, ask.Address);
  if (!prefix) return prefix.error();
  port::HookOutcome out = d_.net->Revoke(std::stop_token{}, ask.GrantID, *prefix, actor.Signer.SignerID);
  core::admin::NetworkRevoke r{ask.GrantID, *prefix, ask.Reason, out.Output, std::nullopt};
  if (!out.Result) r.Error = out.Result.error().message();
  // A failed hook is recorded here too, with its output and error, for the same reason as in
  // AllowAddress.
  if (!out.Result) {
    const std::string failed = StrCat("firewall hook failed: ", out.Result.error().message());
    if (auto st = RecordAfter(actor, core::admin::NetworkRevokeEntry(r), failed); !st) {
      return Fail(ErrorKind::kUnavailable, st.error().message());
    }
    return Fail(ErrorKind::kUnavailable, failed);
  }
  const std::string done = StrCat("the firewall was closed for ", *prefix);
  if (auto st = RecordAfter(actor, core::admin::NetworkRevokeEntry(r), done); !st) return st.error();
  return port::AddressRevoke{ask.GrantID, *prefix, out.Output};
}

Result<port::RelayPlan> System::CheckEnrollRelay(const port::AdminActor& actor, const std::string& customer_id) {
  if (d_.relay == nullptr) {
    return Fail(ErrorKind::kNotConfigured, "the push relay cannot be turned on from the app on this gateway");
  }
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can turn on the push relay");
  if (auto st = d_.relay->Check(customer_id); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  return port::RelayPlan{customer_id, d_.relay->PublicURL()};
}

Status System::EnrollRelay(const port::AdminActor& actor, const std::string& customer_id) {
  if (auto plan = CheckEnrollRelay(actor, customer_id); !plan) return plan.error();
  // The enroller checks again under its own lock: of two enrolments at once
  // the second is refused there.
  if (auto st = d_.relay->Enroll(customer_id); !st) return Fail(ErrorKind::kConflict, st.error().message());
  // Reached only after Enroll succeeded. Unlike a failed firewall hook, a refused enrolment leaves
  // no ledger entry.
  return RecordAfter(actor, core::admin::RelayEnrolledEntry(customer_id, d_.relay->PublicURL()),
                     StrCat("the gateway was registered with the push relay as ", customer_id));
}

Result<std::string> System::CheckLeaveRelay(const port::AdminActor& actor) {
  if (d_.relay == nullptr) {
    return Fail(ErrorKind::kNotConfigured, "the push relay cannot be changed from the app on this gateway");
  }
  if (!IsRoot(actor)) return Fail(ErrorKind::kForbidden, "only root can turn off the push relay");
  auto id = d_.relay->CheckLeave();
  if (!id) return Fail(ErrorKind::kInvalid, id.error().message());
  return std::move(*id);
}

Result<std::string> System::LeaveRelay(const port::AdminActor& actor) {
  // The id must be fetched before Leave: the entry, the message and the answer all name the
  // registration that Leave gives up.
  auto id = CheckLeaveRelay(actor);
  if (!id) return id.error();
  if (auto st = d_.relay->Leave(); !st) return Fail(ErrorKind::kConflict, st.error().message());
  if (auto st = RecordAfter(actor, core::admin::RelayLeftEntry(*id),
                            StrCat("the gateway left the push relay, where it was registered as ", *id));
      !st) {
    return st.error();
  }
  return id;
}

}  // namespace kovrin::admin
