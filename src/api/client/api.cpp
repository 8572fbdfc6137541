/*
 * Binds the client family's four routes to their member handlers and records which client software
 * a device runs. Handlers serves the routes while the gateway has a key, and GatewayKeyOff stands
 * in for the identity route when it has none.
 */
#include "api/client/api.h"

#include <string>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/clients.h"
#include "api/common/request.h"
#include "core/device/client_policy.h"

namespace kovrin::api::client {

using api::common::Family;

// The base reads deps.freeze and deps.signers before deps is moved from. answer_key_ reads deps_,
// so deps_ must stay declared ahead of it.
API::API(Deps deps)
    : FamilyRoutes(Family::kClient, deps.freeze, deps.signers), deps_(std::move(deps)), answer_key_(deps_.identity) {}

std::vector<Served> API::Handlers() {
  static const api::common::Endpoint<API> table[] = {
      {"POST /v1/devices/enroll", &API::DeviceEnroll},
      {"POST /v1/cert/request", &API::CertRequest},
      {"GET /v1/cert/poll/{requestID}", &API::CertPoll},
      {"GET /v1/gateway/identity", &API::GatewayIdentity},
  };
  return api::common::Bind(*this, table);
}

std::vector<Served> API::GatewayKeyOff() const {
  return {{"GET /v1/gateway/identity",
           [](Request&) { return adapter::httpapi::ErrorJSON(503, "gateway key not initialized"); }}};
}

logging::Logger API::Clog(const Request& req, std::string_view component) const {
  return api::common::Clog(req, deps_.logger, component);
}

void API::NoteDeviceClient(const Request& req, std::string_view device_id) {
  const api::common::ClientHeader h = api::common::ParseClientHeader(req.Header(api::common::kClientHeader));
  // Only an empty version gets the placeholder; the name is passed on as parsed.
  const std::string version = h.version.empty() ? std::string(core::device::kUnreportedVersion) : h.version;
  deps_.device_changes.NoteSighting(device_id, h.name, version);
}

}  // namespace kovrin::api::client
