// Group 2, second half: servers, groups and rules (the inventory's changes).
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
  auto plan = deps.Inventory->CheckCreateServer(ActorOf(deps, proposer), ServerDraftOf(params));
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
  auto s = deps.Inventory->CreateServer(ActorOf(deps, approver, sigs), ServerDraftOf(pending.Params));
  if (!s) return s.error();
  return ActionResult{{"status", "created"}, {"id", s->ID}, {"hostname", s->Hostname}, {"group_id", s->GroupID}};
}

// ---- create_server_group ----

port::GroupDraft GroupDraftOf(const ActionParams& params) { return {.Name = TextParam(params, "name")}; }

Result<Descriptor> BuildCreateGroup(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const port::GroupDraft draft = GroupDraftOf(params);
  if (auto st = deps.Inventory->CheckCreateGroup(ActorOf(deps, proposer), draft); !st) return st.error();
  return Descriptor{"server_group", draft.Name, "Add server group", {StrCat("Name: ", draft.Name)}};
}

Result<ActionResult> ExecCreateGroup(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                     const Signatures& sigs) {
  auto g = deps.Inventory->CreateGroup(ActorOf(deps, approver, sigs), GroupDraftOf(pending.Params));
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
  auto rule = deps.Inventory->CheckCreateRule(ActorOf(deps, proposer), RuleFromParams(params, deps));
  if (!rule) return rule.error();
  port::ServerPtr server = deps.Servers->GetServer(rule->ServerID);
  std::string devices;
  for (size_t i = 0; i < rule->DeviceIDs.size(); ++i) devices += (i ? ", " : "") + rule->DeviceIDs[i];
  return Descriptor{
      "rule",
      rule->Name,
      "Add access rule",
      {StrCat("Server: ", server ? server->Hostname : std::string()), StrCat("Principal: ", rule->Principal),
       StrCat("Device: ", devices), StrCat("TTL: ", rule->TTLSeconds, "s"),
       StrCat("Approvers: ", static_cast<int64_t>(rule->ApprovalChain.size()))}};
}

Result<ActionResult> ExecCreateRule(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                    const Signatures& sigs) {
  auto rule = deps.Inventory->CreateRule(ActorOf(deps, approver, sigs), RuleFromParams(pending.Params, deps));
  if (!rule) return rule.error();
  return ActionResult{{"status", "created"}, {"id", rule->ID}, {"name", rule->Name}};
}

}  // namespace

void AddInventoryActions(ActionTable& t) {
  t["create_server"] = {BuildCreateServer, ExecCreateServer};
  t["create_server_group"] = {BuildCreateGroup, ExecCreateGroup};
  t["create_rule"] = {BuildCreateRule, ExecCreateRule};
}

}  // namespace kovrin::webadmin::internal
