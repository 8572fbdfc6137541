// The device sighting, the client tally's view and the policy overview.
#include <algorithm>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "api/common/body.h"
#include "base/strings.h"
#include "core/access/signer_role.h"
#include "core/device/client_policy.h"

namespace kovrin::api::native {

using api::common::ClientHeader;
using api::common::kClientHeader;
using api::common::ParseClientHeader;

void API::NoteDeviceClient(const Request& req, std::string_view device_id) {
  if (deps_.devices == nullptr) return;
  const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
  const std::string version = h.version.empty() ? std::string(core::device::kUnreportedVersion) : h.version;
  const Time now = clock_->Now();
  const bool changed = deps_.devices->NoteSeen(device_id, h.name, version, now);
  if (deps_.records == nullptr) return;
  // The sighting is a side note of the request: a failed write does not stop it.
  if (changed) {
    (void)deps_.records->UpdateDeviceField(device_id, "client_version", version);
    (void)deps_.records->UpdateDeviceField(device_id, "client_name", h.name);
  }
  (void)deps_.records->UpdateDeviceField(device_id, "last_seen", now.RFC3339());
}

Response API::AdminClients(Request& req) {
  auto signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*signer)) return ErrorJSON(403, "admin role required");
  api::common::ClientListing l = deps_.clients->List();
  JSONObject o;
  o.Set("count", static_cast<int64_t>(l.clients.size()));
  o.Set("dropped", l.dropped);
  o.Set("note", std::string("client names and versions seen by this gateway since it started, newest first; at most "
                            "200 are kept, later new ones are counted as dropped"));
  o.Set("clients", l.clients);
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::ClientPolicyOverview(Request& req) {
  auto signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*signer)) return ErrorJSON(403, "admin role required");
  if (deps_.client_policy == nullptr) {
    JSONObject o;
    o.Set("enabled", false);
    o.Set("machines", int64_t{0});
    o.Set("components", std::vector<core::device::ClientPolicyStatus>{});
    return adapter::httpapi::WriteJSON(200, o);
  }
  return adapter::httpapi::WriteJSON(200, deps_.client_policy->ClientPolicyOverview(clock_->Now()));
}

}  // namespace kovrin::api::native
