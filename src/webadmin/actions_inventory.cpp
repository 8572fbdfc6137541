// Group 2, second half: servers, groups and rules.
#include <climits>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"
#include "core/server/server.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::access::ConditionAccessRule;
using core::signer::SignerRecord;

// A number held to the range of int, for fields of that width (ports); the
// port check then refuses it with the value it holds.
int ClampInt(int64_t v) {
  // Without the clamp, 4294967318 could narrow to 22 and pass for a real port; here it becomes
  // 2147483647 and stays out of range.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---- create_server ----

struct ServerPlan {
  std::string hostname;  // trimmed
  std::string name;  // normalised
  core::server::NormalizedPorts ports;
  // Set in every plan that PlanServer returns with success, so callers dereference it without a
  // test.
  port::GroupPtr group;
};

Result<ServerPlan> PlanServer(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  // Shared by Build and Exec, so a proposal and its approval meet the same checks. Their order
  // decides which error is seen: the input checks come first, then the role, then the group
  // lookup. A malformed hostname is thus kInvalid even for an actor who may not create servers.
  const std::string group_id = TextParam(params, "group_id");
  if (group_id.empty()) return Fail(ErrorKind::kInvalid, "group_id is required");
  ServerPlan plan;
  // Trimmed before validation, so the text that is checked is the same text that gets stored.
  plan.hostname = std::string(base::TrimSpace(TextParam(params, "hostname")));
  if (auto st = core::server::ValidateHostname(plan.hostname); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  std::vector<int> ports;
  for (int64_t p : NumberListParam(params, "ports")) ports.push_back(ClampInt(p));
  auto np = core::server::NormalizePorts(ClampInt(NumberParam(params, "port")), ports);
  if (!np) return Fail(ErrorKind::kInvalid, np.error().message());
  plan.ports = std::move(*np);
  if (!RoleOf(actor).CanCreateServer()) return Fail(ErrorKind::kForbidden, "insufficient role to create servers");
  // Looked up after the role check, so an actor without the role gets kForbidden whether or not
  // the group exists.
  plan.group = deps.Servers->GetGroup(group_id);
  if (!plan.group) return Fail(ErrorKind::kInvalid, "group not found");
  // An empty name is no error; BuildCreateServer then leaves out the name line.
  plan.name = core::server::NormalizeName(TextParam(params, "name"));
  return plan;
}

Result<Descriptor> BuildCreateServer(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto plan = PlanServer(deps, proposer, params);
  if (!plan) return plan.error();
  Descriptor d{"server", plan->hostname, "Add server", {StrCat("Host: ", plan->hostname)}};
  if (!plan->name.empty()) d.Details.push_back(StrCat("Name: ", plan->name));
  d.Details.push_back(StrCat("Group: ", plan->group->Name.empty() ? plan->group->ID : plan->group->Name));
  const std::string ip = TextParam(params, "ip");
  // With an address, the ports are printed as part of it. Without one, a line appears only when
  // the port list has entries.
  if (!ip.empty()) {
    d.Details.push_back(StrCat("Address: ", core::server::FormatAddress(ip, plan->ports.Port, plan->ports.Ports)));
  } else if (!plan->ports.Ports.empty()) {
    d.Details.push_back(StrCat("Ports: ", core::server::FormatPortList(plan->ports.Ports)));
  }
  return d;
}

Result<ActionResult> ExecCreateServer(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  // Planned afresh for the approver, who must hold the role too, and against the groups as they
  // are now: one deleted since the proposal ends here as "group not found".
  auto plan = PlanServer(deps, approver, pending.Params);
  if (!plan) return plan.error();
  core::server::Server s;
  // The id is drawn only at Exec, so proposals that are never approved use none.
  s.ID = deps.NewID();
  s.Name = plan->name;
  s.Hostname = plan->hostname;
  s.IP = TextParam(pending.Params, "ip");
  s.Port = plan->ports.Port;
  s.Ports = plan->ports.Ports;
  s.GroupID = plan->group->ID;
  s.Tags = TextListParam(pending.Params, "tags");
  s.CreatedAt = deps.Clock->Now();
  s.CreatedBy = approver.SignerID;
  // Adding comes before saving, so a refusal by the server set is reported as a conflict with
  // nothing written to the store.
  if (auto st = deps.Servers->AddServer(s); !st) return Fail(ErrorKind::kConflict, st.error().message());
  // A failed save takes the server out again, so that the live set does not keep one the store
  // lacks.
  if (!deps.Records->SaveServer(s)) {
    (void)deps.Servers->DeleteServer(s.ID, {});
    return StoreFailed();
  }
  // Recorded after the save, so no CREATE entry is made for a server that could not be stored.
  auto recorded = Record(deps, approver, sigs, "CREATE", "server", s.ID, json::Encode(s));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "created"}, {"id", s.ID}, {"hostname", s.Hostname}, {"group_id", s.GroupID}};
}

// ---- create_server_group ----

Result<std::string> PlanGroup(const SignerRecord& actor, const ActionParams& params) {
  // The name is checked before the role, so an empty name is kInvalid for any actor.
  std::string name = TextParam(params, "name");
  if (name.empty()) return Fail(ErrorKind::kInvalid, "name is required");
  if (!RoleOf(actor).CanCreateServerGroup()) return Fail(ErrorKind::kForbidden, "only super_admin can create server groups");
  return name;
}

Result<Descriptor> BuildCreateGroup(const Deps&, const SignerRecord& proposer, const ActionParams& params) {
  auto name = PlanGroup(proposer, params);
  if (!name) return name.error();
  return Descriptor{"server_group", *name, "Add server group", {StrCat("Name: ", *name)}};
}

Result<ActionResult> ExecCreateGroup(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                     const Signatures& sigs) {
  auto name = PlanGroup(approver, pending.Params);
  if (!name) return name.error();
  // Filled by position: id, name, creation time, creator.
  core::server::ServerGroup g{deps.NewID(), *name, deps.Clock->Now(), approver.SignerID};
  deps.Servers->AddGroup(g);
  // The same undo as for servers: the group was already added above, so a failed save must remove
  // it before returning.
  if (!deps.Records->SaveGroup(g)) {
    (void)deps.Servers->DeleteGroup(g.ID);
    return StoreFailed();
  }
  auto recorded = Record(deps, approver, sigs, "CREATE", "server_group", g.ID, json::Encode(g));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "created"}, {"id", g.ID}, {"name", g.Name}};
}

// ---- create_rule ----

// The rule the parameters describe, without id, creator or times.
Result<ConditionAccessRule> RuleFromParams(const ActionParams& params, const Deps& deps) {
  ConditionAccessRule r;
  r.ServerID = TextParam(params, "server_id");
  r.Principal = TextParam(params, "principal");
  // Checked before the optional fields, which all have fallbacks below; these two have none.
  if (r.ServerID.empty() || r.Principal.empty()) return Fail(ErrorKind::kInvalid, "server_id and principal are required");
  r.DeviceIDs = TextListParam(params, "device_ids");
  // The list wins over the single device_id, which is read only when the list is empty. With
  // neither given the rule holds the one entry "*", so DeviceIDs is never empty after this.
  if (r.DeviceIDs.empty()) {
    std::string one = TextParam(params, "device_id");
    r.DeviceIDs.push_back(one.empty() ? std::string("*") : one);
  }
  r.SourceNetwork = TextParam(params, "source_network");
  if (r.SourceNetwork.empty()) r.SourceNetwork = "*";
  r.TTLSeconds = NumberParam(params, "ttl_seconds");
  // Zero and negative lifetimes both become the default, so neither is reported as an error.
  if (r.TTLSeconds <= 0) r.TTLSeconds = core::access::kDefaultRuleTTLSeconds;
  // Steps count from 1 in the order the approvers are listed: "a", "b" become steps 1 and 2.
  int step = 1;
  for (std::string& id : TextListParam(params, "approver_ids")) {
    port::SignerPtr s = deps.Signers->Get(id);
    // Built before id is moved away on the next line. An id with no signer serves as its own label
    // here; whether it may approve is left to ValidateApprovers in PlanRule.
    std::string label = s ? SignerLabel(*s) : id;
    r.ApprovalChain.push_back({step++, std::move(id), std::move(label)});
  }
  r.Name = TextParam(params, "name");
  // For the principal "deploy" the default name is "rule-deploy".
  if (r.Name.empty()) r.Name = StrCat("rule-", r.Principal);
  return r;
}

// Every check of create_rule, in order. At Exec the rule is completed (id,
// creator, times) just before it is validated.
Result<ConditionAccessRule> PlanRule(const Deps& deps, const SignerRecord& actor, const ActionParams& params,
                                     bool at_exec) {
  if (!core::access::IsAdmin(actor)) return Fail(ErrorKind::kForbidden, "insufficient role to create rules");
  auto rule = RuleFromParams(params, deps);
  if (!rule) return rule.error();
  port::ServerPtr server = deps.Servers->GetServer(rule->ServerID);
  if (!server) return Fail(ErrorKind::kInvalid, "server not found");
  // Only group admins are held to their own group; other admins pass whatever group the server
  // belongs to. The server must be loaded first, since the rule itself carries no group.
  if (core::access::IsGroupAdmin(actor) && server->GroupID != actor.ServerGroup) {
    return Fail(ErrorKind::kForbidden, "admin scoped to another group cannot create this rule");
  }
  if (at_exec) {
    rule->ID = deps.NewID();
    rule->CreatedBy = actor.SignerID;
    rule->CreatedAt = deps.Clock->Now();
    rule->UpdatedAt = deps.Clock->Now();
  } else {
    // Fills the id for a rule that is only described and then dropped, so no real id is spent on
    // it.
    rule->ID = "preview";
  }
  if (auto st = rule->Validate(); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  // Gives ValidateApprovers a signer's current role, or nullopt when there is no such signer, so
  // the chain is judged on the records as they are at this call.
  auto lookup = [&deps](std::string_view id) -> std::optional<std::string> {
    port::SignerPtr s = deps.Signers->Get(id);
    if (!s) return std::nullopt;
    return s->Role;
  };
  if (auto st = core::access::ValidateApprovers(*rule, lookup); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  return rule;
}

Result<Descriptor> BuildCreateRule(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto rule = PlanRule(deps, proposer, params, false);
  if (!rule) return rule.error();
  // PlanRule returns only the rule, so the server is fetched again for its hostname; if it has
  // gone in between, the line stays empty instead of following a null pointer.
  port::ServerPtr server = deps.Servers->GetServer(rule->ServerID);
  std::string devices;
  // Puts the separator before every entry but the first: "a", "b" give "a, b".
  for (size_t i = 0; i < rule->DeviceIDs.size(); ++i) devices += (i ? ", " : "") + rule->DeviceIDs[i];
  return Descriptor{"rule",
                    rule->Name,
                    "Add access rule",
                    {StrCat("Server: ", server ? server->Hostname : std::string()),
                     StrCat("Principal: ", rule->Principal), StrCat("Device: ", devices),
                     StrCat("TTL: ", rule->TTLSeconds, "s"),
                     StrCat("Approvers: ", static_cast<int64_t>(rule->ApprovalChain.size()))}};
}

Result<ActionResult> ExecCreateRule(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                    const Signatures& sigs) {
  // Runs all checks again with the approver as actor, so a group admin cannot approve a rule for
  // another group's server.
  auto rule = PlanRule(deps, approver, pending.Params, true);
  if (!rule) return rule.error();
  // The rule is moved out, so only shared may be used from here on. It is const because the rule
  // set holds the same object.
  auto shared = std::make_shared<const ConditionAccessRule>(std::move(*rule));
  deps.Rules->AddRule(shared);
  // Undoes the AddRule above when the store refuses, so a rule whose creation is reported as
  // failed does not stay in the rule set.
  if (!deps.Records->SaveRule(*shared)) {
    deps.Rules->DeleteRule(shared->ID);
    return StoreFailed();
  }
  auto recorded = Record(deps, approver, sigs, "CREATE", "rule", shared->ID, json::Encode(*shared));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "created"}, {"id", shared->ID}, {"name", shared->Name}};
}

}  // namespace

void AddInventoryActions(ActionTable& t) {
  t["create_server"] = {BuildCreateServer, ExecCreateServer};
  t["create_server_group"] = {BuildCreateGroup, ExecCreateGroup};
  t["create_rule"] = {BuildCreateRule, ExecCreateRule};
}

}  // namespace kovrin::webadmin::internal
