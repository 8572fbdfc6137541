// Access rules, which the live rule list holds and the phone's admins
// manage. Each change goes to the live list, then to the record store, then
// into one ledger entry. A failed store write puts the live list back and
// answers 500; a failed append leaves the stored change standing and answers
// 500 "ledger append failed".
#include "api/operator/rules.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"
#include "json/writer.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::ConditionAccessRule;
using core::access::IsAdmin;
using core::access::IsGroupAdmin;

// Role texts of the signers a rule's chain names, for ValidateApprovers.
core::access::ApproverRoleLookup ApproverRoles(const port::SignerCRUD& signers) {
  return [&signers](std::string_view id) -> std::optional<std::string> {
    auto s = signers.Get(id);
    if (!s) return std::nullopt;
    return s->Role;
  };
}

}  // namespace

std::vector<Served> RuleRoutes::Handlers() {
  static const api::common::Endpoint<RuleRoutes> table[] = {
      {"GET /v1/rules", &RuleRoutes::ListRules},
      {"POST /v1/rules", &RuleRoutes::CreateRule},
      {"PUT /v1/rules/{ruleID}", &RuleRoutes::UpdateRule},
      {"DELETE /v1/rules/{ruleID}", &RuleRoutes::DeleteRule},
  };
  return api::common::Bind(*this, table);
}

Response RuleRoutes::ListRules(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  std::vector<ConditionAccessRule> out;
  const std::string& scope = req.Header("X-Scope-Group");
  for (const auto& rule : f_.deps.engine.Rules()) {
    if (!rule) continue;
    if (!scope.empty()) {
      port::ServerPtr s = f_.deps.servers.GetServer(rule->ServerID);
      if (!s || s->GroupID != scope) continue;
    }
    out.push_back(*rule);
  }
  JSONObject o;
  o.Set("rules", out);
  return adapter::httpapi::WriteJSON(200, o);
}

Response RuleRoutes::CreateRule(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  ConditionAccessRule rule;
  if (!DecodeBody(req, rule).ok()) return ErrorJSON(400, "invalid rule");
  if (rule.ID.empty()) rule.ID = f_.NewID();
  if (auto st = rule.Validate(); !st) return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  if (auto st = core::access::ValidateApprovers(rule, ApproverRoles(f_.deps.signers)); !st) {
    return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  }
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to create rules");
  port::ServerPtr server = f_.deps.servers.GetServer(rule.ServerID);
  if (IsGroupAdmin(*actor)) {
    const std::string group = server ? server->GroupID : std::string();
    if (group != actor->ServerGroup) {
      return ErrorJSON(403, StrCat("admin scoped to group ", actor->ServerGroup,
                                   " cannot create rules for server in group ", group));
    }
  }
  rule.CreatedBy = actor->SignerID;
  if (!server) return ErrorJSON(400, "server_id does not reference an existing server");
  // Two rules under one id would split: updates and deletes reach only the
  // first, the store keeps only the last, and a restart loses one.
  const Time now = f_.deps.clock.Now();
  rule.CreatedAt = now;
  rule.UpdatedAt = now;
  // The check and the insert are one engine step, so two creates racing
  // with one id cannot both pass.
  if (!f_.deps.engine.AddRuleIfAbsent(std::make_shared<const ConditionAccessRule>(rule))) {
    return ErrorJSON(409, "rule_id already exists");
  }
  if (!f_.deps.records.SaveRule(rule)) {
    f_.deps.engine.DeleteRule(rule.ID);
    return StoreWriteFailed();
  }
  if (!f_.RecordAdminChange(req, *actor, "CREATE", "rule", rule.ID, json::Encode(rule))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(201, rule);
}

Response RuleRoutes::UpdateRule(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("ruleID");
  ConditionAccessRule rule;
  if (!DecodeBody(req, rule).ok()) return ErrorJSON(400, "invalid rule");
  core::access::RulePtr old = f_.deps.engine.GetRule(id);
  if (!old) return ErrorJSON(404, "rule not found");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to change rules");
  auto in_scope = [&](std::string_view server_id) {
    port::ServerPtr s = f_.deps.servers.GetServer(server_id);
    return s && s->GroupID == actor->ServerGroup;
  };
  if (IsGroupAdmin(*actor) && (!in_scope(old->ServerID) || !in_scope(rule.ServerID))) {
    return ErrorJSON(403, "not authorized for this server group");
  }
  rule.ID = id;
  rule.UpdatedAt = f_.deps.clock.Now();
  if (rule.CreatedAt.IsZero()) rule.CreatedAt = old->CreatedAt;
  if (auto st = rule.Validate(); !st) return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  if (auto st = core::access::ValidateApprovers(rule, ApproverRoles(f_.deps.signers)); !st) {
    return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  }
  if (!f_.deps.servers.GetServer(rule.ServerID)) {
    return ErrorJSON(400, "server_id does not reference an existing server");
  }
  f_.deps.engine.UpdateRule(std::make_shared<const ConditionAccessRule>(rule));
  if (!f_.deps.records.SaveRule(rule)) {
    f_.deps.engine.UpdateRule(old);
    return StoreWriteFailed();
  }
  if (!f_.RecordAdminChange(req, *actor, "UPDATE", "rule", id, json::Encode(rule))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(200, rule);
}

Response RuleRoutes::DeleteRule(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("ruleID");
  core::access::RulePtr old = f_.deps.engine.GetRule(id);
  if (!old) return ErrorJSON(404, "rule not found");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to delete rules");
  if (IsGroupAdmin(*actor)) {
    port::ServerPtr s = f_.deps.servers.GetServer(old->ServerID);
    if (!s || s->GroupID != actor->ServerGroup) return ErrorJSON(403, "not authorized for this server group");
  }
  // The row goes first: a rule put back after a failed delete would lose its
  // place in the engine's order.
  if (!f_.deps.records.DeleteRule(id)) return StoreWriteFailed();
  f_.deps.engine.DeleteRule(id);
  if (!f_.RecordAdminChange(req, *actor, "DELETE", "rule", id, "")) return LedgerAppendFailed();
  JSONObject o;
  o.Set("status", std::string("deleted"));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
