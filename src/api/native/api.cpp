/*
 * Binds the URL patterns of the phone API to member functions and mounts them behind the route
 * guards. Handlers turns a fixed table into callables, Routes keeps those that the family's route
 * list names, and MountFamily registers them with each handler wrapped by guards_. The callables
 * and the wrapper hold a plain pointer to the API, so the object must outlive the router it was
 * mounted on.
 */
#include "api/native/api.h"

#include <iterator>
#include <unordered_set>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/native/onboard.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"

namespace kovrin::api::native {

std::vector<api::common::Served> API::Handlers() {
  using Endpoint = Response (API::*)(Request&);
  struct Row {
    std::string_view pattern;
    Endpoint endpoint;
  };
  // A handler may stand under several patterns: the "/v1/devices/" rows for register and me share
  // the signer handlers, and OpenInApp serves the path with and without an id. A change to such a
  // handler changes all its routes.
  static const Row rows[] = {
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
  std::vector<api::common::Served> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    // The member pointer is copied into the lambda, but `this` is not owned by it.
    out.push_back({r.pattern, [this, e = r.endpoint](Request& req) { return (this->*e)(req); }});
  }
  return out;
}

// The later members read deps_, not the parameter, which has been moved from by then; this relies
// on deps_ being declared before them. `freeze` and `signers` are dereferenced here and must not
// be null, while a missing clock or logger gets a default.
API::API(Config cfg, Deps deps)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &base::SystemClock()),
      log_(deps_.logger ? *deps_.logger : logging::Default()),
      guards_(*deps_.freeze, *deps_.signers) {}

std::unique_ptr<API> New(Config cfg, Deps deps) { return std::make_unique<API>(std::move(cfg), std::move(deps)); }

Status API::Routes(Router& router, api::common::RouteBook& book) {
  using api::common::Family;
  for (Family f : {Family::kPhone}) {
    std::vector<api::common::Served> served;
    for (api::common::Served& s : Handlers()) {
      // The family's list decides what is served: a handler whose pattern is not in it is left out
      // here without an error.
      for (const Route& r : api::common::FamilyRoutes(f)) {
        if (r.pattern == s.pattern) served.push_back(std::move(s));
      }
    }
    // The guards come from the route row `r`, not from the handler table, so a route's protection
    // is changed in the family's list.
    auto st = api::common::MountFamily(
        router, f, std::move(served), [this](const Route& r, Handler h) { return guards_.Wrap(r, std::move(h)); }, book);
    if (!st) return st;
  }
  return Ok();
}

logging::Logger API::Clog(const Request& req, std::string_view component) const {
  return api::common::Clog(req, log_, component);
}

port::SignerPtr API::Actor(const Request& req) const { return api::common::Actor(req, *deps_.signers); }

}  // namespace kovrin::api::native
