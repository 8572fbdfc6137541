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
namespace {

// Server ids that rules name but the registry lacks, each logged once for the
// life of the process.
class DanglingServers {
 public:
  // True the first time `id` is seen.
  bool Insert(std::string_view id) {
    std::lock_guard lock(mu_);
    return ids_.emplace(id).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_; never emptied
};

DanglingServers& Dangling() {
  static DanglingServers* d = new DanglingServers();  // lives as long as the process
  return *d;
}

}  // namespace

std::vector<api::common::Served> API::Handlers() {
  using Endpoint = Response (API::*)(Request&);
  struct Row {
    std::string_view pattern;
    Endpoint endpoint;
  };
  static const Row rows[] = {
      {"POST /v1/net/grants", &API::ProposeNetGrant},
      {"POST /v1/net/grants/revoke", &API::ProposeNetRevoke},
      {"POST /v1/net/grants/approve", &API::ApproveNetGrant},
      {"GET /v1/notify/channels", &API::NotifyChannels},
      {"POST /v1/notify/test", &API::NotifyTest},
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
      {"POST /v1/servers", &API::CreateServer},
      {"GET /v1/servers", &API::ListServers},
      {"GET /v1/servers/{serverID}", &API::GetServer},
      {"PUT /v1/servers/{serverID}", &API::UpdateServer},
      {"DELETE /v1/servers/{serverID}", &API::DeleteServer},
      {"POST /v1/servers/{serverID}/move", &API::MoveServer},
      {"POST /v1/signers/register", &API::SignerRegister},
      {"GET /v1/signers/me", &API::SignerMe},
      {"POST /v1/signers/push_token", &API::SignerPushToken},
      {"POST /v1/signers/request_key", &API::SignerRequestKey},
      {"POST /v1/signers/{signerID}/role_grant", &API::SignerRoleGrant},
      {"GET /v1/signers", &API::ListSigners},
      {"POST /v1/signers/{signerID}/approve", &API::ApproveSigner},
      {"POST /v1/signers/{signerID}/revoke", &API::RevokeSigner},
      {"PUT /v1/signers/{signerID}", &API::UpdateSigner},
      {"POST /v1/devices/register", &API::SignerRegister},
      {"GET /v1/devices/me", &API::SignerMe},
      {"POST /v1/devices/enroll", &API::DeviceEnroll},
      {"GET /v1/devices", &API::ListEnrolledDevices},
      {"GET /v1/devices/{deviceID}", &API::GetEnrolledDevice},
      {"POST /v1/devices/{deviceID}/approve", &API::ApproveEnrolledDevice},
      {"POST /v1/devices/{deviceID}/revoke", &API::RevokeEnrolledDevice},
      {"PUT /v1/devices/{deviceID}", &API::UpdateEnrolledDevice},
      {"DELETE /v1/devices/{deviceID}", &API::DeleteEnrolledDevice},
      {"POST /v1/heartbeat", &API::Heartbeat},
      {"POST /v1/read-receipt", &API::ReadReceipt},
      {"POST /v1/cert/request", &API::CertRequest},
      {"GET /v1/cert/poll/{requestID}", &API::CertPoll},
      {"GET /v1/approvals/pending", &API::PendingApprovals},
      {"POST /v1/approval/respond", &API::ApprovalResponse},
      {"GET /v1/rules", &API::ListRules},
      {"POST /v1/rules", &API::CreateRule},
      {"PUT /v1/rules/{ruleID}", &API::UpdateRule},
      {"DELETE /v1/rules/{ruleID}", &API::DeleteRule},
      {"GET /v1/admin/servergroups", &API::ListServerGroups},
      {"POST /v1/admin/servergroups", &API::CreateServerGroup},
      {"DELETE /v1/admin/servergroups/{groupID}", &API::DeleteServerGroup},
      {"POST /v1/admin/servergroups/{groupID}/admins", &API::AssignAdminToGroup},
      {"POST /v1/admin/promote", &API::Promote},
      {"POST /v1/admin/freeze", &API::Freeze},
      {"POST /v1/admin/unfreeze", &API::Unfreeze},
      {"GET /v1/admin/audit", &API::Archive},
      {"GET /v1/admin/relay/customers", &API::RelayCustomers},
      {"POST /v1/admin/relay/customers/{decision}", &API::RelayDecide},
      {"POST /v1/diagnostics/test-report", &API::TestReport},
      {"GET /v1/gateway/identity", &API::GatewayIdentity},
      {"GET /v1/relay/challenge", &API::RelayChallenge},
      {"GET /v1/open/{event}", &API::OpenInApp},
      {"GET /v1/open/{event}/{id}", &API::OpenInApp},
  };
  std::vector<api::common::Served> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    out.push_back({r.pattern, [this, e = r.endpoint](Request& req) { return (this->*e)(req); }});
  }
  return out;
}

API::API(Config cfg, Deps deps)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &base::SystemClock()),
      log_(deps_.logger ? *deps_.logger : logging::Default()),
      guards_(*deps_.freeze, *deps_.signers) {}

std::unique_ptr<API> New(Config cfg, Deps deps) { return std::make_unique<API>(std::move(cfg), std::move(deps)); }

Status API::Routes(Router& router, api::common::RouteBook& book) {
  using api::common::Family;
  for (Family f : {Family::kClient, Family::kPhone, Family::kOperator}) {
    std::vector<api::common::Served> served;
    for (api::common::Served& s : Handlers()) {
      for (const Route& r : api::common::FamilyRoutes(f)) {
        if (r.pattern == s.pattern) served.push_back(std::move(s));
      }
    }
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

std::vector<core::server::Server> API::ServersForDevice(std::string_view device_id) const {
  if (deps_.rules == nullptr || deps_.servers == nullptr) return {};
  const port::ServerCRUD& servers = *deps_.servers;
  core::access::ServerLookup lookup = [&servers](std::string_view id) -> std::optional<core::server::Server> {
    auto s = servers.GetServer(id);
    if (!s) return std::nullopt;
    return *s;
  };
  auto found = core::access::ServersForDevice(device_id, deps_.rules->Rules(), lookup);
  for (const std::string& id : found.MissingServerIDs) {
    if (!Dangling().Insert(id)) continue;
    log_.Warn("dangling_rule_skipped", {{"component", "rules"},
                                        {"server_id", id},
                                        {"device_id", std::string(device_id)},
                                        {"note", "rule references a server not in the registry"}});
  }
  return std::move(found.Servers);
}

std::vector<core::server::ServerGroup> API::GroupsForDevice(std::string_view device_id) const {
  if (deps_.servers == nullptr) return {};
  std::unordered_set<std::string> wanted;
  for (const auto& s : ServersForDevice(device_id)) {
    if (!s.GroupID.empty()) wanted.insert(s.GroupID);
  }
  std::vector<core::server::ServerGroup> out;
  for (const auto& g : deps_.servers->ListGroups()) {
    if (g && wanted.count(g->ID) != 0) out.push_back(*g);
  }
  return out;
}

}  // namespace kovrin::api::native
