#include "api/common/routes.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.h"

namespace kovrin::api::common {

std::string_view FamilyName(Family f) {
  switch (f) {
    case Family::kClient:
      return "client";
    case Family::kPhone:
      return "phone";
    case Family::kOperator:
      return "operator";
    case Family::kViews:
      return "views";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "unknown";
}

const std::vector<Route>& RouteTable() {
  // Built on the first call and shared from then on; the patterns are views of string literals, so
  // copies of a row stay valid. Guards add up as bits: kFreeze | kSigner is 3, and 0 leaves the
  // handler bare. The unfreeze row leaves out kFreeze on purpose: behind the gate it would answer
  // 503 just when it is needed.
  static const std::vector<Route> table = {
      {"GET /v1/analytics/summary", kFreeze, Family::kViews},
      {"GET /v1/analytics/approval-timeline", kFreeze, Family::kViews},
      {"GET /v1/analytics/risk-alerts", kFreeze, Family::kViews},
      {"GET /v1/analytics/top-access", kFreeze, Family::kViews},
      {"POST /v1/net/grants", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/net/grants/revoke", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/net/grants/approve", kFreeze | kSigner, Family::kPhone},
      {"GET /v1/notify/channels", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/notify/test", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/notify/channels", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/notify/channels/remove", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/notify/channels/approve", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/relay/enroll", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/relay/enroll/approve", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/relay/leave", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/relay/leave/approve", kFreeze | kSigner, Family::kPhone},
      {"GET /v1/client-policy", kFreeze | kSigner, Family::kViews},
      {"POST /v1/client-policy", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/client-policy/require", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/client-policy/clear", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/client-policy/approve", kFreeze | kSigner, Family::kPhone},
      {"POST /v1/servers", kFreeze | kSigner, Family::kOperator},
      {"GET /v1/servers", kFreeze, Family::kOperator},
      {"GET /v1/servers/{serverID}", kFreeze, Family::kOperator},
      {"PUT /v1/servers/{serverID}", kFreeze | kSigner, Family::kOperator},
      {"DELETE /v1/servers/{serverID}", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/servers/{serverID}/move", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/signers/register", 0, Family::kPhone},
      {"GET /v1/signers/me", 0, Family::kPhone},
      {"GET /v1/changes", kNeverBlocks, Family::kViews},
      {"POST /v1/signers/push_token", 0, Family::kPhone},
      {"POST /v1/signers/request_key", 0, Family::kPhone},
      {"POST /v1/signers/{signerID}/role_grant", kFreeze, Family::kOperator},
      {"GET /v1/signers", kFreeze, Family::kOperator},
      {"POST /v1/signers/{signerID}/approve", kFreeze, Family::kOperator},
      {"POST /v1/signers/{signerID}/revoke", kFreeze, Family::kOperator},
      {"PUT /v1/signers/{signerID}", kFreeze, Family::kOperator},
      {"POST /v1/devices/register", 0, Family::kPhone},
      {"GET /v1/devices/me", 0, Family::kPhone},
      {"POST /v1/devices/enroll", kFreeze, Family::kClient},
      {"GET /v1/devices", kFreeze, Family::kOperator},
      {"GET /v1/devices/{deviceID}", kFreeze, Family::kOperator},
      {"POST /v1/devices/{deviceID}/approve", kFreeze, Family::kOperator},
      {"POST /v1/devices/{deviceID}/revoke", kFreeze, Family::kOperator},
      {"PUT /v1/devices/{deviceID}", kFreeze | kSigner, Family::kOperator},
      {"DELETE /v1/devices/{deviceID}", kFreeze, Family::kOperator},
      {"POST /v1/heartbeat", 0, Family::kPhone},
      {"POST /v1/read-receipt", 0, Family::kPhone},
      {"POST /v1/cert/request", kFreeze, Family::kClient},
      {"GET /v1/cert/poll/{requestID}", kFreeze, Family::kClient},
      {"GET /v1/approvals/pending", 0, Family::kPhone},
      {"POST /v1/approval/respond", kFreeze, Family::kPhone},
      {"GET /v1/rules", kFreeze | kScope, Family::kOperator},
      {"POST /v1/rules", kFreeze | kSigner | kScope, Family::kOperator},
      {"PUT /v1/rules/{ruleID}", kFreeze | kSigner | kScope, Family::kOperator},
      {"DELETE /v1/rules/{ruleID}", kFreeze | kSigner | kScope, Family::kOperator},
      {"GET /v1/admin/servergroups", kFreeze, Family::kOperator},
      {"POST /v1/admin/servergroups", kFreeze | kSigner, Family::kOperator},
      {"DELETE /v1/admin/servergroups/{groupID}", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/admin/servergroups/{groupID}/admins", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/admin/promote", kFreeze, Family::kOperator},
      {"POST /v1/admin/freeze", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/admin/unfreeze", kSigner, Family::kOperator},
      {"GET /v1/admin/server-info", kFreeze, Family::kViews},
      {"GET /v1/admin/audit", kFreeze | kSigner, Family::kOperator},
      {"GET /v1/admin/relay/customers", kFreeze | kSigner, Family::kOperator},
      {"POST /v1/admin/relay/customers/{decision}", kFreeze | kSigner, Family::kOperator},
      {"GET /v1/admin/logs", kFreeze, Family::kViews},
      {"GET /v1/admin/approval-logs", kFreeze, Family::kViews},
      {"POST /v1/diagnostics/test-report", kFreeze, Family::kOperator},
      {"GET /v1/ledger/validate", kFreeze, Family::kViews},
      {"GET /v1/health", 0, Family::kViews},
      {"GET /v1/gateway/identity", 0, Family::kClient},
      {"GET /v1/relay/challenge", 0, Family::kPhone},
      {"GET /v1/open/{event}", kNeverBlocks, Family::kPhone},
      {"GET /v1/open/{event}/{id}", kNeverBlocks, Family::kPhone},
      {"GET /v1/admin/clients", kFreeze, Family::kViews},
  };
  return table;
}

// Counts how often each table pattern is served: the counts start at 0, a handler raises its own
// to 1, and a second handler for the same pattern makes it 2 and fails.
Status CheckServed(const std::vector<Route>& table, const std::vector<Served>& served) {
  std::map<std::string_view, int> count;
  for (const Route& r : table) count.emplace(r.pattern, 0);
  for (const Served& s : served) {
    auto it = count.find(s.pattern);
    if (it == count.end()) return Error(StrCat("route table: ", s.pattern, " not in the table"));
    if (++it->second > 1) return Error(StrCat("route table: ", s.pattern, " served twice"));
  }
  // Walks the table and not the map, so the error names the first unserved row in table order. The
  // lookup adds no key, since the table's patterns were all entered above.
  for (const Route& r : table) {
    if (count[r.pattern] == 0) return Error(StrCat("route table: ", r.pattern, " not served"));
  }
  return Ok();
}

Status Mount(adapter::httpapi::Router& router, const std::vector<Route>& table, std::vector<Served> served,
             const GuardWrap& guards) {
  // Has to come before the handlers are moved into the map: emplace would silently drop a second
  // handler for a pattern, and the lookup by pattern below would make an empty handler for a row
  // nobody serves.
  if (auto st = CheckServed(table, served); !st) return st;
  std::map<std::string_view, adapter::httpapi::Handler> by_pattern;
  for (Served& s : served) by_pattern.emplace(s.pattern, std::move(s.handler));
  for (const Route& r : table) {
    // kNeverBlocks shares the bit set with the guards but is read here, as a property of the
    // registration. For guards 8 the router gets kNever; for 3 it gets kMay.
    const adapter::httpapi::Blocking blocking =
        (r.guards & kNeverBlocks) != 0 ? adapter::httpapi::Blocking::kNever : adapter::httpapi::Blocking::kMay;
    // The handler is moved out of the map into its wrapper, so a row uses up its entry. When the
    // router refuses a row, the rows before it stay registered; nothing here takes them back.
    if (auto st = router.Handle(r.pattern, guards(r, std::move(by_pattern[r.pattern])), blocking); !st) return st;
  }
  return Ok();
}

// Keeps the table's order, which is then the order in which Mount registers the family's routes.
std::vector<Route> FamilyRoutes(Family family) {
  std::vector<Route> out;
  for (const Route& r : RouteTable()) {
    if (r.family == family) out.push_back(r);
  }
  return out;
}

Status StandIn(std::vector<Served>& served, std::vector<Served> stand_ins) {
  for (Served& s : stand_ins) {
    auto it = std::find_if(served.begin(), served.end(), [&](const Served& x) { return x.pattern == s.pattern; });
    if (it == served.end()) return Error(StrCat("route table: ", s.pattern, " stood in but not served"));
    it->handler = std::move(s.handler);
  }
  return Ok();
}

Status RouteBook::Note(Family family) {
  // insert reports false when the family is already in the set. The loop then only looks for a row
  // to name: noting kPhone twice gives the error for "POST /v1/net/grants", its first row in the
  // table.
  if (!mounted_.insert(family).second) {
    for (const Route& r : RouteTable()) {
      if (r.family == family) return Error(StrCat("route table: ", r.pattern, " served twice"));
    }
  }
  return Ok();
}

// Works by family and not by row, which is enough because Mount has already matched a family's
// handlers to its rows before MountFamily notes it. With only kClient missing, the error names
// "POST /v1/devices/enroll".
Status RouteBook::CheckComplete() const {
  for (const Route& r : RouteTable()) {
    if (mounted_.count(r.family) == 0) return Error(StrCat("route table: ", r.pattern, " not served"));
  }
  return Ok();
}

Status MountFamily(adapter::httpapi::Router& router, Family family, std::vector<Served> served,
                   std::vector<Served> stand_ins, const GuardWrap& guards, RouteBook& book) {
  if (auto st = StandIn(served, std::move(stand_ins)); !st) return st;
  if (auto st = Mount(router, FamilyRoutes(family), std::move(served), guards); !st) return st;
  // Noted last, so a family whose mounting failed stays out of the book and CheckComplete still
  // reports it.
  return book.Note(family);
}

}  // namespace kovrin::api::common
