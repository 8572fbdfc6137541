// Group 2, second half: servers, groups, rules (the inventory's changes) and
// the firewall.
#include <climits>
#include <stop_token>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"
#include "core/server/server.h"
#include "webadmin/format.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::access::ConditionAccessRule;
using core::signer::SignerRecord;

// A number held to the range of int, for fields of that width (ports); the
// port check then refuses it with the value it holds.
int ClampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---- create_server ----

// The server the parameters ask for; the inventory checks and cleans it.
port::ServerDraft ServerDraftOf(const ActionParams& params) {
  port::ServerDraft d;
  d.Name = TextParam(params, "name");
  d.Hostname = TextParam(params, "hostname");
  d.IP = TextParam(params, "ip");
  d.Port = ClampInt(NumberParam(params, "port"));
  for (int64_t p : NumberListParam(params, "ports")) d.Ports.push_back(ClampInt(p));
  d.GroupID = TextParam(params, "group_id");
  d.Tags = TextListParam(params, "tags");
  return d;
}

Result<Descriptor> BuildCreateServer(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto plan = deps.Inventory->CheckCreateServer(ActionActor(proposer), ServerDraftOf(params));
  if (!plan) return plan.error();
  const core::server::Server& s = plan->Server;
  Descriptor d{"server", s.Hostname, "Add server", {StrCat("Host: ", s.Hostname)}};
  if (!s.Name.empty()) d.Details.push_back(StrCat("Name: ", s.Name));
  d.Details.push_back(StrCat("Group: ", plan->Group.Name.empty() ? plan->Group.ID : plan->Group.Name));
  if (!s.IP.empty()) {
    d.Details.push_back(StrCat("Address: ", core::server::FormatAddress(s.IP, s.Port, s.Ports)));
  } else if (!s.Ports.empty()) {
    d.Details.push_back(StrCat("Ports: ", core::server::FormatPortList(s.Ports)));
  }
  return d;
}

Result<ActionResult> ExecCreateServer(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  auto s = deps.Inventory->CreateServer(ActionActor(approver, sigs), ServerDraftOf(pending.Params));
  if (!s) return s.error();
  return ActionResult{{"status", "created"}, {"id", s->ID}, {"hostname", s->Hostname}, {"group_id", s->GroupID}};
}

// ---- create_server_group ----

port::GroupDraft GroupDraftOf(const ActionParams& params) { return {.Name = TextParam(params, "name")}; }

Result<Descriptor> BuildCreateGroup(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const port::GroupDraft draft = GroupDraftOf(params);
  if (auto st = deps.Inventory->CheckCreateGroup(ActionActor(proposer), draft); !st) return st.error();
  return Descriptor{"server_group", draft.Name, "Add server group", {StrCat("Name: ", draft.Name)}};
}

Result<ActionResult> ExecCreateGroup(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                     const Signatures& sigs) {
  auto g = deps.Inventory->CreateGroup(ActionActor(approver, sigs), GroupDraftOf(pending.Params));
  if (!g) return g.error();
  return ActionResult{{"status", "created"}, {"id", g->ID}, {"name", g->Name}};
}

// ---- create_rule ----

// The rule the parameters describe, without id, creator or times; the
// inventory checks it.
ConditionAccessRule RuleFromParams(const ActionParams& params, const Deps& deps) {
  ConditionAccessRule r;
  r.ServerID = TextParam(params, "server_id");
  r.Principal = TextParam(params, "principal");
  r.DeviceIDs = TextListParam(params, "device_ids");
  if (r.DeviceIDs.empty()) {
    std::string one = TextParam(params, "device_id");
    r.DeviceIDs.push_back(one.empty() ? std::string("*") : one);
  }
  r.SourceNetwork = TextParam(params, "source_network");
  if (r.SourceNetwork.empty()) r.SourceNetwork = "*";
  r.TTLSeconds = NumberParam(params, "ttl_seconds");
  if (r.TTLSeconds <= 0) r.TTLSeconds = core::access::kDefaultRuleTTLSeconds;
  int step = 1;
  for (std::string& id : TextListParam(params, "approver_ids")) {
    port::SignerPtr s = deps.Signers->Get(id);
    std::string label = s ? SignerLabel(*s) : id;
    r.ApprovalChain.push_back({step++, std::move(id), std::move(label)});
  }
  r.Name = TextParam(params, "name");
  if (r.Name.empty()) r.Name = StrCat("rule-", r.Principal);
  return r;
}

Result<Descriptor> BuildCreateRule(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto rule = deps.Inventory->CheckCreateRule(ActionActor(proposer), RuleFromParams(params, deps));
  if (!rule) return rule.error();
  port::ServerPtr server = deps.Servers->GetServer(rule->ServerID);
  std::string devices;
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
  auto rule = deps.Inventory->CreateRule(ActionActor(approver, sigs), RuleFromParams(pending.Params, deps));
  if (!rule) return rule.error();
  return ActionResult{{"status", "created"}, {"id", rule->ID}, {"name", rule->Name}};
}

// ---- allow_ip, revoke_ip ----

struct GrantPlan {
  std::string prefix;
  base::Duration window;
};

// The requested lifetime in seconds as a duration; the seconds are held to
// what a duration can carry before they become nanoseconds.
base::Duration RequestedTTL(const ActionParams& params) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  int64_t s = NumberParam(params, "ttl_seconds");
  if (s > kMaxSeconds) s = kMaxSeconds;
  if (s < -kMaxSeconds) s = -kMaxSeconds;
  return base::Duration::Seconds(s);
}

Result<std::string> PlanFirewall(const Deps& deps, const SignerRecord& actor, const ActionParams& params,
                                 std::string_view refusal) {
  if (deps.Net == nullptr) {
    return Fail(ErrorKind::kNotConfigured, "this gateway has no firewall hook configured ([netaccess] hook in gateway.toml)");
  }
  if (!RoleOf(actor).CanGrantNetworkAccess()) return Fail(ErrorKind::kForbidden, std::string(refusal));
  auto prefix = deps.Net->CheckAddress(TextParam(params, "address"));
  if (!prefix) return Fail(ErrorKind::kInvalid, prefix.error().message());
  return std::move(*prefix);
}

Result<GrantPlan> PlanGrant(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  auto prefix = PlanFirewall(deps, actor, params, "only super_admin and root can open the firewall");
  if (!prefix) return prefix.error();
  return GrantPlan{std::move(*prefix), deps.Net->Window(RequestedTTL(params))};
}

Result<std::string> PlanRevoke(const Deps& deps, const SignerRecord& actor, const ActionParams& params) {
  return PlanFirewall(deps, actor, params, "only super_admin and root can change the firewall");
}

std::string ReasonLine(const std::string& reason) {
  return StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason);
}

Result<Descriptor> BuildAllowIP(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto plan = PlanGrant(deps, proposer, params);
  if (!plan) return plan.error();
  return Descriptor{"network",
                    plan->prefix,
                    "Open SSH access for one address",
                    {StrCat("Address: ", plan->prefix), StrCat("For: ", FormatGrantDuration(plan->window)),
                     ReasonLine(TextParam(params, "reason"))}};
}

Result<ActionResult> ExecAllowIP(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                 const Signatures& sigs) {
  auto plan = PlanGrant(deps, approver, pending.Params);
  if (!plan) return plan.error();
  const std::string grant_id = StrCat("gr_", deps.NewID().substr(0, 8));
  const base::Time expiry = deps.Clock->Now().Add(plan->window);
  const std::string expires_at = expiry.UTC().RFC3339();
  port::HookOutcome out = deps.Net->Allow(std::stop_token{}, grant_id, plan->prefix, approver.SignerID, expiry);
  Texts payload{{"grant_id", grant_id},
                {"address", plan->prefix},
                {"expires_at", expires_at},
                {"reason", TextParam(pending.Params, "reason")},
                {"hook_output", out.Output}};
  if (!out.Result) payload["error"] = out.Result.error().message();
  // Written whether or not the hook succeeded: the firewall may have been
  // changed half-way, and the administrator needs the hook's words.
  auto recorded = Record(deps, approver, sigs, "CREATE", "network", plan->prefix, TextsPayload(payload));
  if (!recorded) return recorded.error();
  if (!out.Result) return Fail(ErrorKind::kUnavailable, StrCat("firewall hook failed: ", out.Result.error().message()));
  return ActionResult{
      {"status", "allowed"}, {"grant_id", grant_id}, {"address", plan->prefix}, {"expires_at", expires_at}};
}

Result<Descriptor> BuildRevokeIP(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto prefix = PlanRevoke(deps, proposer, params);
  if (!prefix) return prefix.error();
  return Descriptor{"network",
                    *prefix,
                    "Close SSH access for one address",
                    {StrCat("Address: ", *prefix), "Effect: it can no longer reach the servers behind the firewall",
                     ReasonLine(TextParam(params, "reason"))}};
}

Result<ActionResult> ExecRevokeIP(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                  const Signatures& sigs) {
  auto prefix = PlanRevoke(deps, approver, pending.Params);
  if (!prefix) return prefix.error();
  const std::string grant_id = TextParam(pending.Params, "grant_id");
  port::HookOutcome out = deps.Net->Revoke(std::stop_token{}, grant_id, *prefix, approver.SignerID);
  Texts payload{{"grant_id", grant_id},
                {"address", *prefix},
                {"reason", TextParam(pending.Params, "reason")},
                {"hook_output", out.Output}};
  if (!out.Result) payload["error"] = out.Result.error().message();
  auto recorded = Record(deps, approver, sigs, "DELETE", "network", *prefix, TextsPayload(payload));
  if (!recorded) return recorded.error();
  if (!out.Result) return Fail(ErrorKind::kUnavailable, StrCat("firewall hook failed: ", out.Result.error().message()));
  return ActionResult{
      {"status", "revoked"}, {"grant_id", grant_id}, {"address", *prefix}, {"hook_output", out.Output}};
}

}  // namespace

void AddInventoryActions(ActionTable& t) {
  t["create_server"] = {BuildCreateServer, ExecCreateServer};
  t["create_server_group"] = {BuildCreateGroup, ExecCreateGroup};
  t["create_rule"] = {BuildCreateRule, ExecCreateRule};
  t["allow_ip"] = {BuildAllowIP, ExecAllowIP};
  t["revoke_ip"] = {BuildRevokeIP, ExecRevokeIP};
}

}  // namespace kovrin::webadmin::internal
