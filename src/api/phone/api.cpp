/*
 * Connects the phone family's route patterns to the member functions that answer them. Handlers()
 * pairs each pattern with a member pointer and binds the table to this object, while the ...Off()
 * methods build replacement handlers for the same patterns when a collaborator is absent. The
 * constructor passes the freeze state and signers to the route base and keeps the full set for the
 * handlers, which reach callers and loggers through Actor() and Clog().
 */
#include "api/phone/api.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"

namespace kovrin::api::phone {

using api::common::Family;

// The base is initialized before the members whatever the order written here, so it reads deps
// before deps_ moves from it.
API::API(Config cfg, Deps deps)
    : FamilyRoutes(Family::kPhone, deps.freeze, deps.signers), cfg_(std::move(cfg)), deps_(std::move(deps)) {}

std::vector<Served> API::Handlers() {
  // Static because the rows hold member pointers and no object; Bind supplies the object on each
  // call. Some handlers serve several patterns: signers/register and devices/register run the same
  // code, and OpenInApp answers with or without {id}.
  static const api::common::Endpoint<API> table[] = {
      {"POST /v1/net/grants", &API::ProposeNetGrant},
      {"POST /v1/net/grants/revoke", &API::ProposeNetRevoke},
      {"POST /v1/net/grants/approve", &API::ApproveNetGrant},
      {"POST /v1/notify/channels", &API::ProposeNotifyChannelSave},
      {"POST /v1/notify/channels/remove", &API::ProposeNotifyChannelDelete},
      {"POST /v1/notify/channels/approve", &API::ApproveNotifyChannelChange},
      {"POST /v1/relay/enroll", &API::ProposeRelayEnroll},
      {"POST /v1/relay/enroll/approve", &API::ApproveRelayEnroll},
      {"POST /v1/relay/leave", &API::ProposeRelayLeave},
      {"POST /v1/relay/leave/approve", &API::ApproveRelayLeave},
      {"POST /v1/client-policy", &API::ProposeClientPolicySet},
      {"POST /v1/client-policy/require", &API::ProposeClientPolicyRequire},
      {"POST /v1/client-policy/clear", &API::ProposeClientPolicyClear},
      {"POST /v1/client-policy/approve", &API::ApproveClientPolicyChange},
      {"POST /v1/signers/register", &API::SignerRegister},
      {"GET /v1/signers/me", &API::SignerMe},
      {"POST /v1/signers/push_token", &API::SignerPushToken},
      {"POST /v1/signers/request_key", &API::SignerRequestKey},
      {"POST /v1/devices/register", &API::SignerRegister},
      {"GET /v1/devices/me", &API::SignerMe},
      {"POST /v1/heartbeat", &API::Heartbeat},
      {"POST /v1/read-receipt", &API::ReadReceipt},
      {"GET /v1/approvals/pending", &API::PendingApprovals},
      {"POST /v1/approval/respond", &API::ApprovalResponse},
      {"GET /v1/relay/challenge", &API::RelayChallenge},
      {"GET /v1/open/{event}", &API::OpenInApp},
      {"GET /v1/open/{event}/{id}", &API::OpenInApp},
  };
  return api::common::Bind(*this, table);
}

std::vector<Served> API::NotifyConsoleOff() const {
  // Captures nothing, unlike the handler in ActionsOff(), which needs this object to look up the
  // caller. The channels/approve pattern is covered there, not here.
  auto off = [](Request&) { return api::common::NoNotifyChannels(); };
  return {{"POST /v1/notify/channels", off}, {"POST /v1/notify/channels/remove", off}};
}

std::vector<Served> API::GatewayKeyOff() const {
  return {{"GET /v1/relay/challenge",
           [](Request&) { return adapter::httpapi::ErrorJSON(503, "gateway key not initialized"); }}};
}

logging::Logger API::Clog(const Request& req, std::string_view component) const {
  return api::common::Clog(req, deps_.logger, component);
}

port::SignerPtr API::Actor(const Request& req) const { return api::common::Actor(req, deps_.signers); }

}  // namespace kovrin::api::phone
