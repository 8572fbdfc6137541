// Access rules, which the live rule list holds and the phone's admins
// manage. The changes are the inventory's (port::InventoryChanges); these
// handlers read the body, call and answer.
#include "api/operator/rules.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/routes.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;

namespace {

using core::access::ConditionAccessRule;
using core::access::IsAdmin;

}  // namespace

// Binds each method and path pattern to its member function. The names in braces are the keys the
// handlers pass to PathValue, so "ruleID" must stay the same in both places.
std::vector<Served> RuleRoutes::Handlers() {
  static const api::common::Endpoint<RuleRoutes> table[] = {
      {"GET /v1/rules", &RuleRoutes::ListRules},
      {"POST /v1/rules", &RuleRoutes::CreateRule},
      {"PUT /v1/rules/{ruleID}", &RuleRoutes::UpdateRule},
      {"DELETE /v1/rules/{ruleID}", &RuleRoutes::DeleteRule},
  };
  return api::common::Bind(*this, table);
}

// Reads the live rule list directly instead of going through the inventory, which is why the role
// check stands here, while the three changing handlers hand the actor to the inventory and turn
// its error into the answer.
Response RuleRoutes::ListRules(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  std::vector<ConditionAccessRule> out;
  const std::string& scope = req.Header("X-Scope-Group");
  // A rule's group is that of its server. With the header set to "g1", a rule on a server in "g2"
  // is left out, and so is one whose server GetServer does not find; without the header both are
  // listed.
  for (const auto& rule : f_.deps.rules.Rules()) {
    if (!rule) continue;
    if (!scope.empty()) {
      port::ServerPtr s = f_.deps.servers.GetServer(rule->ServerID);
      if (!s || s->GroupID != scope) continue;
    }
    // The rule is copied by value, so the answer is built from this handler's own list.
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
  // The rule is moved away here and must not be read afterwards; the 201 answer is written from
  // what the inventory returned.
  auto made = f_.deps.inventory.CreateRule(f_.RouteActor(req, *actor, /*signed_by_role=*/true), std::move(rule));
  if (!made) return Family::Refused(made.error());
  return adapter::httpapi::WriteJSON(201, *made);
}

Response RuleRoutes::UpdateRule(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  ConditionAccessRule rule;
  if (!DecodeBody(req, rule).ok()) return ErrorJSON(400, "invalid rule");
  // The rule to change is named by the path and travels beside the decoded body, and the answer
  // shows the inventory's result, not the body as sent.
  auto now = f_.deps.inventory.UpdateRule(f_.RouteActor(req, *actor, /*signed_by_role=*/true), req.PathValue("ruleID"),
                                          std::move(rule));
  if (!now) return Family::Refused(now.error());
  return adapter::httpapi::WriteJSON(200, *now);
}

Response RuleRoutes::DeleteRule(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  // The status lives in the if statement's initializer, so its error is still at hand in the
  // refusal branch and gone after it.
  if (auto st =
          f_.deps.inventory.DeleteRule(f_.RouteActor(req, *actor, /*signed_by_role=*/true), req.PathValue("ruleID"));
      !st) {
    return Family::Refused(st.error());
  }
  return Family::Done("deleted");
}

}  // namespace kovrin::api::operators
