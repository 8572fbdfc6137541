#include "api/views/api.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/change_feed.h"
#include "api/common/request.h"
#include "api/common/views.h"
#include "core/access/signer_role.h"

namespace kovrin::api::views {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::Family;

// The base reads freeze and signers out of deps first, as bases are built before members; only
// then is deps moved into deps_.
API::API(Config cfg, Deps deps)
    : FamilyRoutes(Family::kViews, deps.freeze, deps.signers), cfg_(std::move(cfg)), deps_(std::move(deps)) {}

std::vector<Served> API::Handlers() {
  // The rows hold member pointers and no object, so one static table serves any instance; Bind
  // ties them to this one.
  static const api::common::Endpoint<API> table[] = {
      {"GET /v1/analytics/summary", &API::AnalyticsSummary},
      {"GET /v1/analytics/approval-timeline", &API::AnalyticsApprovalTimeline},
      {"GET /v1/analytics/risk-alerts", &API::AnalyticsRiskAlerts},
      {"GET /v1/analytics/top-access", &API::AnalyticsTopAccess},
      {"GET /v1/client-policy", &API::ClientPolicyOverview},
      {"GET /v1/changes", &API::Changes},
      {"GET /v1/admin/server-info", &API::ServerInfo},
      {"GET /v1/admin/logs", &API::AdminLogs},
      {"GET /v1/admin/approval-logs", &API::ApprovalLogs},
      {"GET /v1/ledger/validate", &API::ValidateLedger},
      {"GET /v1/health", &API::Health},
      {"GET /v1/admin/clients", &API::AdminClients},
  };
  return api::common::Bind(*this, table);
}

std::vector<Served> API::ChangeFeedOff() const {
  return {{"GET /v1/changes", [](Request&) { return ErrorJSON(503, "changes tracker not available"); }}};
}

std::vector<Served> API::ClientPolicyOff() const {
  // The handler keeps a pointer to this API, which must therefore outlive the route. The admin
  // check runs first, so a caller who is not an admin gets the refusal and not the news that the
  // feature is off.
  return {{"GET /v1/client-policy", [this](Request& req) {
             if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
             return api::common::ClientPolicyOff();
           }}};
}

Response API::AdminClients(Request& req) {
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  api::common::ClientListing l = deps_.clients.List();
  JSONObject o;
  o.Set("count", static_cast<int64_t>(l.clients.size()));
  o.Set("dropped", l.dropped);
  o.Set("note", std::string("client names and versions seen by this gateway since it started, newest first; at most "
                            "200 are kept, later new ones are counted as dropped"));
  o.Set("clients", l.clients);
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::ClientPolicyOverview(Request& req) {
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  return adapter::httpapi::WriteJSON(200, deps_.client_policy.ClientPolicyOverview(deps_.clock.Now()));
}

// The caller is any known key id, approved or not; the poll itself is
// unsigned and reveals only revision counts.
Response API::Changes(Request& req) {
  const std::string key_id = req.Header(api::common::kKeyIDHeader);
  if (key_id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required", "unauthorized");
  // One match is enough: a signer's key or a device's key.
  const bool known = deps_.signers.Get(key_id) != nullptr || deps_.devices.Get(key_id) != nullptr;
  if (!known) return ErrorJSON(401, "unknown device key", "unauthorized");
  return api::common::ServeChangeFeed(
      deps_.changes, deps_.holds, req,
      {.slot_key = key_id, .slot_refusal = "too many held requests for this device", .hold = deps_.change_hold});
}

}  // namespace kovrin::api::views
