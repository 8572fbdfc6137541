/*
 * Creates, edits, moves and deletes servers, server groups and access rules. Each change enters
 * the lane first, reads the live records, checks role and input, then passes Commit three things:
 * the database write, a ledger entry and a callback that brings the live copy in line. Servers and
 * groups are installed in the registry, rules in the engine. The CheckCreate methods run the same
 * plan functions without the lane and store nothing, so a creation plans again under its own hold.
 * The order of the checks decides which refusal a caller sees.
 */
#include "admin/inventory.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/admin/inventory_trail.h"
#include "crypto/digest.h"

namespace kovrin::admin {

using base::ErrorKind;
using core::access::ConditionAccessRule;
using core::access::IsAdmin;
using core::access::IsGroupAdmin;
using core::access::Role;
using core::access::RoleOf;
using core::server::Server;
using core::server::ServerGroup;
using port::AdminActor;

namespace {

Error Refuse(ErrorKind kind, std::string text) { return Error::Of(kind, std::move(text)); }

// A check of the domain model refuses the caller's input, whatever kind it
// was given where it started.
Error Invalid(const Error& e) { return Refuse(ErrorKind::kInvalid, e.message()); }

// PlanGroup and PlanRule order their checks by this, so one bad request can be refused differently
// on an action and on a route.
bool OnAction(const AdminActor& actor) { return actor.Surface == port::AdminSurface::kAction; }

// The committed record goes in whatever the registry holds now: the checks
// were made under the lane, and a record another gateway changed meanwhile
// is the sync's to bring back in line.
bool Always(const void*) { return true; }

// Ports arrive as 64-bit integers, so a value beyond an int is refused with
// its own number rather than wrapped into a valid-looking port.
Result<core::server::NormalizedPorts> CleanPorts(int64_t primary, const std::vector<int64_t>& ports) {
  auto narrow = [](int64_t p) -> Result<int> {
    // 4294967318 is 2^32 + 22 and would turn into port 22 in a 32-bit int; here it is refused with
    // its full number. Zero passes this test and is left for NormalizePorts to judge.
    if (p < 0 || p > 65535)
      return Refuse(ErrorKind::kInvalid, StrCat("port must be between 1 and 65535 (got ", p, ")"));
    return static_cast<int>(p);
  };
  auto first = narrow(primary);
  if (!first) return first.error();
  std::vector<int> list;
  list.reserve(ports.size());
  // The primary port was checked first, then the list in its order, so the caller is told of the
  // first bad value only.
  for (int64_t p : ports) {
    auto n = narrow(p);
    if (!n) return n.error();
    list.push_back(*n);
  }
  auto out = core::server::NormalizePorts(*first, list);
  if (!out) return Invalid(out.error());
  return out;
}

// A write refused because the row is gone (another gateway removed the
// record) or a unique value is taken (another gateway took it) answers as
// the registry's own refusal would have.
Status Answer(Status written, ErrorKind on_missing, std::string_view missing, std::string_view taken) {
  // An empty `missing` or `taken` switches that translation off, and the error then passes through
  // unchanged. For example, a kNotFound from UpdateServer's write becomes kConflict with "server
  // <id> not found", while the same kind from InsertServer is returned as the store gave it.
  if (written) return written;
  const ErrorKind kind = written.error().Kind();
  if (kind == ErrorKind::kNotFound && !missing.empty()) return Refuse(on_missing, std::string(missing));
  if (kind == ErrorKind::kConflict && !taken.empty()) return Refuse(ErrorKind::kConflict, std::string(taken));
  return written;
}

std::string RandomID() {
  // A failed generation gives an empty string; CreateServer and CreateGroup test for it before
  // they write anything.
  auto id = crypto::NewUUID();
  return id ? *id : std::string();
}

}  // namespace

Inventory::Inventory(Deps deps) : d_(std::move(deps)) {
  // A generator given in the dependencies wins; the random one only fills the gap, so NewID can
  // call it without a test.
  if (!d_.new_id) d_.new_id = RandomID;
}

std::string Inventory::NewID() const { return d_.new_id(); }

Result<std::vector<core::ledger::LedgerEntry>> Inventory::Commit(const Lane::Hold& hold, const AdminActor& actor,
                                                                 const port::UnitWrites& write,
                                                                 core::ledger::NewEntryParams entry,
                                                                 const port::UnitApplied& applied) {
  // One change makes one ledger entry, handed to the lane together with the write. The callers'
  // lambdas capture their locals by reference, so they may be run only while the calling method is
  // still active.
  std::vector<core::ledger::NewEntryParams> entries;
  entries.push_back(std::move(entry));
  return d_.lane.Commit(hold, actor, OnAction(actor) ? "webadmin" : "rules", write, std::move(entries), applied);
}

// ---- servers

Result<port::ServerPlan> Inventory::PlanServer(const AdminActor& actor, const port::ServerDraft& draft) const {
  // Input is checked before the role, and the role before the group lookup, so an actor who may
  // not create servers gets no answer about whether the group exists. Whether the hostname is
  // taken is not looked at here: CheckCreateServer can pass for a name that CreateServer then
  // refuses.
  if (draft.GroupID.empty()) return Refuse(ErrorKind::kInvalid, "group_id is required");
  port::ServerPlan plan;
  Server& s = plan.Server;
  s.Hostname = std::string(base::TrimSpace(draft.Hostname));
  if (auto st = core::server::ValidateHostname(s.Hostname); !st) return Invalid(st.error());
  s.Name = core::server::NormalizeName(draft.Name);
  auto ports = CleanPorts(draft.Port, draft.Ports);
  if (!ports) return ports.error();
  s.Port = ports->Port;
  s.Ports = std::move(ports->Ports);
  if (!RoleOf(actor.Signer).CanCreateServer())
    return Refuse(ErrorKind::kForbidden, "insufficient role to create servers");
  port::GroupPtr group = d_.servers.GetGroup(draft.GroupID);
  if (!group) return Refuse(ErrorKind::kInvalid, "group not found");
  // The plan carries a copy of the group, so it does not depend on the registry's record after
  // this call.
  plan.Group = *group;
  s.IP = draft.IP;
  s.GroupID = draft.GroupID;
  s.Tags = draft.Tags;
  return plan;
}

Result<port::ServerPlan> Inventory::CheckCreateServer(const AdminActor& actor, const port::ServerDraft& draft) {
  return PlanServer(actor, draft);
}

Result<Server> Inventory::CreateServer(const AdminActor& actor, const port::ServerDraft& draft) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Planned again under the hold, since the group or other records may have changed after an
  // earlier CheckCreateServer.
  auto plan = PlanServer(actor, draft);
  if (!plan) return plan.error();
  Server s = std::move(plan->Server);
  // This finds a clash with a server the live registry knows, and can name its id. One that only
  // the database knows shows up as a conflict in the write below, where no id is at hand, hence
  // the shorter text in `taken`.
  if (port::ServerPtr other = d_.servers.FindServerByHostname(s.Hostname)) {
    return Refuse(ErrorKind::kConflict,
                  StrCat("server with hostname ", s.Hostname, " already exists (id=", other->ID, ")"));
  }
  // The id, time and creator are set only here, so a planned server does not have them yet.
  s.ID = NewID();
  if (s.ID.empty()) return Refuse(ErrorKind::kInternal, "could not create the server");
  s.CreatedAt = d_.clock.Now();
  s.CreatedBy = actor.Signer.SignerID;
  const std::string taken = StrCat("server with hostname ", s.Hostname, " already exists");
  auto done = Commit(
      *hold, actor, [&](port::RecordWrites& w) { return Answer(w.InsertServer(s), ErrorKind::kUnset, "", taken); },
      core::admin::ServerCreatedEntry(s), [&](const auto&) { d_.installs.ReplaceServerIf(s.ID, Always, s); });
  if (!done) return done.error();
  return s;
}

Result<Server> Inventory::UpdateServer(const AdminActor& actor, std::string_view server_id,
                                       const std::optional<port::ServerEditDraft>& edit) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::ServerPtr cur = d_.servers.GetServer(server_id);
  // A missing server is told before the role is checked, so the role and scope refusals below
  // speak of a server that exists.
  if (!cur) return Refuse(ErrorKind::kNotFound, "server not found");
  if (RoleOf(actor.Signer) < Role::kAdmin) return Refuse(ErrorKind::kForbidden, "admin role required");
  // Checking the current group is enough: nothing below changes GroupID, and a change of group
  // goes through MoveServer.
  if (IsGroupAdmin(actor.Signer) && cur->GroupID != actor.Signer.ServerGroup) {
    return Refuse(ErrorKind::kForbidden, "not authorized for this server's group");
  }
  // A missing edit is reported only after the role and scope checks have passed.
  if (!edit) return Refuse(ErrorKind::kInvalid, "invalid request");
  // The edit is laid over a copy, so a refusal further down leaves the live record untouched.
  Server next = *cur;
  // Port and list are replaced together: an edit with Port 2222 and no list still sets both from
  // what NormalizePorts returns. With Port 0 and an empty list, both stay as they were.
  if (edit->Port != 0 || !edit->Ports.empty()) {
    auto ports = CleanPorts(edit->Port, edit->Ports);
    if (!ports) return ports.error();
    next.Port = ports->Port;
    next.Ports = std::move(ports->Ports);
  }
  // An empty hostname or IP means no change, so neither can be cleared by an edit. Tags,
  // principals and name are optionals instead: an absent one is left alone, and a present but
  // empty list of tags or principals clears the old one.
  if (!edit->Hostname.empty()) {
    next.Hostname = std::string(base::TrimSpace(edit->Hostname));
    if (auto st = core::server::ValidateHostname(next.Hostname); !st) return Invalid(st.error());
  }
  if (!edit->IP.empty()) next.IP = edit->IP;
  if (edit->Tags) next.Tags = *edit->Tags;
  if (edit->Principals) next.Principals = *edit->Principals;
  if (edit->Name) next.Name = core::server::NormalizeName(*edit->Name);
  // Built once so that the scan below and a unique-value refusal from the database give the same
  // text.
  const std::string in_use = StrCat("hostname ", next.Hostname, " already in use");
  if (next.Hostname != cur->Hostname) {
    for (const port::ServerPtr& other : d_.servers.ListServers()) {
      // Letter case is ignored, so "DB1" clashes with another server's "db1". The server itself is
      // skipped by id, which lets it change only the case of its own name.
      if (other && other->ID != next.ID && base::EqualFold(other->Hostname, next.Hostname)) {
        return Refuse(ErrorKind::kConflict, in_use);
      }
    }
  }
  const std::string gone = StrCat("server ", server_id, " not found");
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.UpdateServer(next), ErrorKind::kConflict, gone, in_use); },
      core::admin::ServerUpdatedEntry(next), [&](const auto&) { d_.installs.ReplaceServerIf(next.ID, Always, next); });
  if (!done) return done.error();
  return next;
}

Status Inventory::DeleteServer(const AdminActor& actor, std::string_view server_id) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::ServerPtr cur = d_.servers.GetServer(server_id);
  if (!cur) return Refuse(ErrorKind::kNotFound, "server not found");
  if (!RoleOf(actor.Signer).CanDeleteServer()) return Refuse(ErrorKind::kForbidden, "insufficient role");
  // A rule that names this id blocks the deletion; the first one found is reported, so a caller
  // with several such rules meets them one at a time.
  for (const core::access::RulePtr& rule : d_.engine.Rules()) {
    if (rule && rule->ServerID == server_id) {
      return Refuse(ErrorKind::kConflict,
                    StrCat("server ", server_id, " is referenced by rule ", rule->ID, ", remove rule first"));
    }
  }
  // The write, the ledger entry and the callback share this owned copy in place of the caller's
  // view.
  const std::string id(server_id);
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.DeleteServer(id), ErrorKind::kNotFound, "server not found", ""); },
      core::admin::ServerDeletedEntry(id, {cur->Hostname, cur->GroupID}),
      [&](const auto&) { d_.installs.ReplaceServerIf(id, Always, std::nullopt); });
  if (!done) return done.error();
  return Ok();
}

Result<core::server::MoveResult> Inventory::MoveServer(const AdminActor& actor, std::string_view server_id,
                                                       std::string_view target_group) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // The role comes first here, unlike in UpdateServer and DeleteServer, so an actor who may not
  // move servers does not learn whether the server or the group exists.
  if (!RoleOf(actor.Signer).CanMoveServer()) {
    return Refuse(ErrorKind::kForbidden, "only super_admin can move servers between groups");
  }
  if (target_group.empty()) return Refuse(ErrorKind::kInvalid, "target_group is required");
  const std::string gone = StrCat("server ", server_id, " not found");
  port::ServerPtr cur = d_.servers.GetServer(server_id);
  if (!cur) return Refuse(ErrorKind::kInvalid, gone);
  if (!d_.servers.GetGroup(target_group)) {
    return Refuse(ErrorKind::kInvalid, StrCat("target group ", target_group, " does not exist"));
  }
  // Past this point the two groups differ, so the ledger entry and the result always describe a
  // real change.
  if (cur->GroupID == target_group)
    return Refuse(ErrorKind::kInvalid, StrCat("server already in group ", target_group));

  core::server::MoveResult moved;
  moved.Server = *cur;
  moved.Server.GroupID = std::string(target_group);
  // Taken from `cur`, because the copy in `moved.Server` already carries the target group.
  moved.FromGroup = cur->GroupID;
  moved.ToGroup = moved.Server.GroupID;
  // Rules keep naming the server; those of the group it leaves are reported
  // (named by id, or by the hostname exactly as typed).
  for (const core::access::RulePtr& rule : d_.engine.Rules()) {
    if (!rule) continue;
    // The registry still holds the server in its old group, as the install comes only with the
    // commit. For a move from "a" to "b", a rule on this server therefore still resolves to "a"
    // and is kept for the report. A rule whose server is not found counts as group "".
    port::ServerPtr target = d_.servers.GetServer(rule->ServerID);
    if ((target ? target->GroupID : std::string()) != moved.FromGroup) continue;
    if (rule->ServerID == cur->ID || rule->ServerID == cur->Hostname) {
      // The rule itself is not changed or removed; the status exists only in the result and the
      // ledger entry.
      moved.AffectedRules.push_back({rule->ID, rule->Name, std::string(core::server::kStatusOrphanedReference)});
    }
  }
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.UpdateServer(moved.Server), ErrorKind::kInvalid, gone, ""); },
      core::admin::ServerMovedEntry(moved.Server.ID, {moved.AffectedRules, moved.FromGroup, moved.ToGroup}),
      [&](const auto&) { d_.installs.ReplaceServerIf(moved.Server.ID, Always, moved.Server); });
  if (!done) return done.error();
  return moved;
}

// ---- server groups

Status Inventory::PlanGroup(const AdminActor& actor, const std::optional<port::GroupDraft>& draft) const {
  // Both refusals are prepared first because the surfaces differ only in their order. An actor
  // without the role who sends an empty name hears "name is required" on an action, but the role
  // refusal on a route. A route also tells a missing draft from an unnamed one.
  const bool allowed = RoleOf(actor.Signer).CanCreateServerGroup();
  const Error forbidden = Refuse(ErrorKind::kForbidden, "only super_admin can create server groups");
  const Error unnamed = Refuse(ErrorKind::kInvalid, "name is required");
  if (OnAction(actor)) {
    if (!draft || draft->Name.empty()) return unnamed;
    if (!allowed) return forbidden;
    return Ok();
  }
  if (!allowed) return forbidden;
  if (!draft) return Refuse(ErrorKind::kInvalid, "invalid request");
  if (draft->Name.empty()) return unnamed;
  return Ok();
}

Status Inventory::CheckCreateGroup(const AdminActor& actor, const port::GroupDraft& draft) {
  return PlanGroup(actor, draft);
}

Result<ServerGroup> Inventory::CreateGroup(const AdminActor& actor, const std::optional<port::GroupDraft>& draft) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  if (auto st = PlanGroup(actor, draft); !st) return st.error();
  // An id given by the caller is kept; otherwise a new one is generated, and an empty result stops
  // the creation before the write.
  ServerGroup g{draft->ID.empty() ? NewID() : draft->ID, draft->Name, d_.clock.Now(), actor.Signer.SignerID};
  if (g.ID.empty()) return Refuse(ErrorKind::kInternal, "could not create the server group");
  auto done = Commit(
      *hold, actor, [&](port::RecordWrites& w) { return w.PutGroup(g); }, core::admin::GroupCreatedEntry(g),
      [&](const auto&) { d_.installs.ReplaceGroupIf(g.ID, Always, g); });
  if (!done) return done.error();
  return g;
}

Status Inventory::DeleteGroup(const AdminActor& actor, std::string_view group_id) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::GroupPtr group = d_.servers.GetGroup(group_id);
  if (!group) return Refuse(ErrorKind::kNotFound, "group not found");
  if (!RoleOf(actor.Signer).CanDeleteServerGroup()) {
    return Refuse(ErrorKind::kForbidden, "only super_admin can delete server groups");
  }
  // Deleting a group that still has servers would leave them naming a group that is gone.
  // CreateServer and MoveServer enter the same lane before they look up their group, so this look
  // and theirs do not interleave.
  if (!d_.servers.ServersInGroup(group_id).empty()) {
    return Refuse(ErrorKind::kConflict, StrCat("group ", group_id, " still has servers, remove them first"));
  }
  const std::string id(group_id);
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.DeleteGroup(id), ErrorKind::kNotFound, "group not found", ""); },
      core::admin::GroupDeletedEntry(id, {group->Name}),
      [&](const auto&) { d_.installs.ReplaceGroupIf(id, Always, std::nullopt); });
  if (!done) return done.error();
  return Ok();
}

// ---- access rules

Status Inventory::CheckApprovers(const ConditionAccessRule& rule) const {
  const port::SignerGetter& signers = d_.signers;
  // Gives ValidateApprovers the role of a signer id, or nullopt for an unknown signer. The role is
  // copied out because the pointer that keeps the record is released when the lambda returns.
  auto roles = [&signers](std::string_view id) -> std::optional<std::string> {
    port::SignerPtr s = signers.Get(id);
    if (!s) return std::nullopt;
    return s->Role;
  };
  if (auto st = core::access::ValidateApprovers(rule, roles); !st) return Invalid(st.error());
  return Ok();
}

Result<ConditionAccessRule> Inventory::PlanRule(const AdminActor& actor, ConditionAccessRule rule, bool preview) {
  const core::signer::SignerRecord& who = actor.Signer;
  const Error forbidden = Refuse(ErrorKind::kForbidden, "insufficient role to create rules");
  // On an action the role is checked first, then the required fields, the server and its group,
  // and only then the rule as a whole. An id sent by the caller is overwritten on this path, while
  // a route keeps it.
  if (OnAction(actor)) {
    if (!IsAdmin(who)) return forbidden;
    if (rule.ServerID.empty() || rule.Principal.empty()) {
      return Refuse(ErrorKind::kInvalid, "server_id and principal are required");
    }
    port::ServerPtr server = d_.servers.GetServer(rule.ServerID);
    if (!server) return Refuse(ErrorKind::kInvalid, "server not found");
    if (IsGroupAdmin(who) && server->GroupID != who.ServerGroup) {
      return Refuse(ErrorKind::kForbidden, "admin scoped to another group cannot create this rule");
    }
    // A preview takes a fixed id, so no new one is drawn for a rule that is not stored.
    rule.ID = preview ? std::string("preview") : NewID();
    rule.CreatedBy = who.SignerID;
    rule.CreatedAt = d_.clock.Now();
    rule.UpdatedAt = d_.clock.Now();
    if (auto st = rule.Validate(); !st) return Invalid(st.error());
    if (auto st = CheckApprovers(rule); !st) return st.error();
    // A preview ends here, before the check for a taken id, because its fixed id says nothing
    // about the one a real creation will draw.
    if (preview) return rule;
  } else {
    if (rule.ID.empty()) rule.ID = NewID();
    // On a route the rule's content is judged before the role, so an actor without rights still
    // hears first about a malformed rule or a wrong approver.
    if (auto st = rule.Validate(); !st) return Invalid(st.error());
    if (auto st = CheckApprovers(rule); !st) return st.error();
    if (!IsAdmin(who)) return forbidden;
    port::ServerPtr server = d_.servers.GetServer(rule.ServerID);
    if (IsGroupAdmin(who)) {
      // A missing server counts as group "". An admin scoped to "east" is then refused for scope,
      // while an unscoped admin gets the clearer answer below that the server does not exist.
      const std::string group = server ? server->GroupID : std::string();
      if (group != who.ServerGroup) {
        return Refuse(ErrorKind::kForbidden, StrCat("admin scoped to group ", who.ServerGroup,
                                                    " cannot create rules for server in group ", group));
      }
    }
    rule.CreatedBy = who.SignerID;
    if (!server) return Refuse(ErrorKind::kInvalid, "server_id does not reference an existing server");
    // One reading serves both fields, so a new rule starts with equal creation and update times.
    const Time now = d_.clock.Now();
    rule.CreatedAt = now;
    rule.UpdatedAt = now;
  }
  // Two rules under one id would split: updates and deletes reach only the
  // first, the store keeps one row, and a restart loses the other.
  if (d_.engine.GetRule(rule.ID)) return Refuse(ErrorKind::kConflict, "rule_id already exists");
  return rule;
}

Result<ConditionAccessRule> Inventory::CheckCreateRule(const AdminActor& actor, ConditionAccessRule rule) {
  // The preview flag matters only on an action. On a route the whole plan runs, id and check for a
  // taken id included, and still nothing is stored.
  return PlanRule(actor, std::move(rule), /*preview=*/true);
}

Result<ConditionAccessRule> Inventory::CreateRule(const AdminActor& actor, ConditionAccessRule rule) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  auto planned = PlanRule(actor, std::move(rule), /*preview=*/false);
  if (!planned) return planned.error();
  // One immutable object feeds the write, the ledger entry and the engine, so the three cannot
  // differ.
  auto live = std::make_shared<const ConditionAccessRule>(std::move(*planned));
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) {
        // The engine was already searched for this id in PlanRule; a conflict here means a row
        // that the engine did not hold.
        return Answer(w.InsertRule(*live), ErrorKind::kUnset, "", "rule_id already exists");
      },
      core::admin::RuleCreatedEntry(*live), [&](const auto&) { d_.engine.UpdateRule(live); });
  if (!done) return done.error();
  return *live;
}

Result<ConditionAccessRule> Inventory::UpdateRule(const AdminActor& actor, std::string_view rule_id,
                                                  ConditionAccessRule rule) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const core::signer::SignerRecord& who = actor.Signer;
  core::access::RulePtr old = d_.engine.GetRule(rule_id);
  if (!old) return Refuse(ErrorKind::kNotFound, "rule not found");
  if (!IsAdmin(who)) return Refuse(ErrorKind::kForbidden, "insufficient role to change rules");
  // An unknown server is out of scope, so a group admin is refused there rather than told that the
  // server does not exist.
  auto in_scope = [&](std::string_view server_id) {
    port::ServerPtr s = d_.servers.GetServer(server_id);
    return s && s->GroupID == who.ServerGroup;
  };
  // Both ends must lie in the admin's group: the old server, or the admin could take over another
  // group's rule, and the new one, or the admin could point a rule at another group's server.
  if (IsGroupAdmin(who) && (!in_scope(old->ServerID) || !in_scope(rule.ServerID))) {
    return Refuse(ErrorKind::kForbidden, "not authorized for this server group");
  }
  // The id in the call decides, so a different id inside the submitted rule cannot redirect the
  // update to another rule.
  rule.ID = std::string(rule_id);
  rule.UpdatedAt = d_.clock.Now();
  if (rule.CreatedAt.IsZero()) rule.CreatedAt = old->CreatedAt;
  if (auto st = rule.Validate(); !st) return Invalid(st.error());
  if (auto st = CheckApprovers(rule); !st) return st.error();
  // Reached by admins without a group scope; for a group admin the scope check above has already
  // shown that the server exists.
  if (!d_.servers.GetServer(rule.ServerID)) {
    return Refuse(ErrorKind::kInvalid, "server_id does not reference an existing server");
  }
  // The engine gets a new object instead of a change to `old`, so code that still holds the
  // previous rule keeps reading it unchanged.
  auto live = std::make_shared<const ConditionAccessRule>(std::move(rule));
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.UpdateRule(*live), ErrorKind::kNotFound, "rule not found", ""); },
      core::admin::RuleUpdatedEntry(*live), [&](const auto&) { d_.engine.UpdateRule(live); });
  if (!done) return done.error();
  return *live;
}

Status Inventory::DeleteRule(const AdminActor& actor, std::string_view rule_id) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const core::signer::SignerRecord& who = actor.Signer;
  core::access::RulePtr old = d_.engine.GetRule(rule_id);
  if (!old) return Refuse(ErrorKind::kNotFound, "rule not found");
  if (!IsAdmin(who)) return Refuse(ErrorKind::kForbidden, "insufficient role to delete rules");
  if (IsGroupAdmin(who)) {
    port::ServerPtr s = d_.servers.GetServer(old->ServerID);
    // A rule whose server is gone belongs to no group, so only an admin without a group scope can
    // delete it.
    if (!s || s->GroupID != who.ServerGroup)
      return Refuse(ErrorKind::kForbidden, "not authorized for this server group");
  }
  const std::string id(rule_id);
  auto done = Commit(
      *hold, actor,
      [&](port::RecordWrites& w) { return Answer(w.DeleteRule(id), ErrorKind::kNotFound, "rule not found", ""); },
      core::admin::RuleDeletedEntry(id), [&](const auto&) { d_.engine.DeleteRule(id); });
  if (!done) return done.error();
  return Ok();
}

}  // namespace kovrin::admin
