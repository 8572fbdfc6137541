#include "api/operator/api.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "core/access/rule.h"
#include "port/logged_audit.h"

namespace kovrin::api::operators {
namespace {

using adapter::httpapi::JSONObject;
using api::common::Family;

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

API::API(Config cfg, Deps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)), guards_(deps_.freeze, deps_.signers) {}

std::vector<Served> API::Handlers() {
  static const api::common::Endpoint<API> table[] = {
      {"GET /v1/notify/channels", &API::NotifyChannels},
      {"POST /v1/notify/test", &API::NotifyTest},
      {"POST /v1/servers", &API::CreateServer},
      {"GET /v1/servers", &API::ListServers},
      {"GET /v1/servers/{serverID}", &API::GetServer},
      {"PUT /v1/servers/{serverID}", &API::UpdateServer},
      {"DELETE /v1/servers/{serverID}", &API::DeleteServer},
      {"POST /v1/servers/{serverID}/move", &API::MoveServer},
      {"POST /v1/signers/{signerID}/role_grant", &API::SignerRoleGrant},
      {"GET /v1/signers", &API::ListSigners},
      {"POST /v1/signers/{signerID}/approve", &API::ApproveSigner},
      {"POST /v1/signers/{signerID}/revoke", &API::RevokeSigner},
      {"PUT /v1/signers/{signerID}", &API::UpdateSigner},
      {"GET /v1/devices", &API::ListEnrolledDevices},
      {"GET /v1/devices/{deviceID}", &API::GetEnrolledDevice},
      {"POST /v1/devices/{deviceID}/approve", &API::ApproveEnrolledDevice},
      {"POST /v1/devices/{deviceID}/revoke", &API::RevokeEnrolledDevice},
      {"PUT /v1/devices/{deviceID}", &API::UpdateEnrolledDevice},
      {"DELETE /v1/devices/{deviceID}", &API::DeleteEnrolledDevice},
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
  };
  return api::common::Bind(*this, table);
}

Status API::Routes(Router& router, api::common::RouteBook& book, std::vector<Served> stand_ins) {
  return api::common::MountFamily(router, Family::kOperator, Handlers(), std::move(stand_ins), guards_.AsWrap(), book);
}

std::vector<Served> API::NotifyConsoleOff() const {
  auto off = [](Request&) { return api::common::NoNotifyChannels(); };
  return {{"GET /v1/notify/channels", off}, {"POST /v1/notify/test", off}};
}

std::vector<Served> API::ArchiveOff() const {
  return {{"GET /v1/admin/audit", [this](Request& req) {
             if (auto refused = ArchiveAllowed(req)) return std::move(*refused);
             JSONObject o;
             o.Set("error", "no notification archive on this gateway");
             o.Set("hint",
                   "set audit_key_path under [push_relay] to start keeping one; records begin from then, not before");
             return adapter::httpapi::WriteJSON(404, o);
           }}};
}

std::vector<Served> API::RelayConsoleOff() const {
  auto off = [this](Request& req) {
    if (auto refused = RelayConsoleAllowed(req)) return std::move(*refused);
    JSONObject o;
    o.Set("error", "this gateway does not operate a push relay");
    o.Set("hint", "only the gateway holding the relay's operator token ([relay_admin] in its config) can answer this");
    return adapter::httpapi::WriteJSON(404, o);
  };
  return {{"GET /v1/admin/relay/customers", off}, {"POST /v1/admin/relay/customers/{decision}", off}};
}

port::SignerPtr API::Actor(const Request& req) const { return api::common::Actor(req, deps_.signers); }

logging::Logger API::Clog(const Request& req, std::string_view component) const {
  return api::common::Clog(req, deps_.logger, component);
}

std::vector<core::server::Server> API::ServersForDevice(std::string_view device_id) const {
  const port::ServerCRUD& servers = deps_.servers;
  core::access::ServerLookup lookup = [&servers](std::string_view id) -> std::optional<core::server::Server> {
    auto s = servers.GetServer(id);
    if (!s) return std::nullopt;
    return *s;
  };
  auto found = core::access::ServersForDevice(device_id, deps_.rules.Rules(), lookup);
  for (const std::string& id : found.MissingServerIDs) {
    if (!Dangling().Insert(id)) continue;
    deps_.logger.Warn("dangling_rule_skipped", {{"component", "rules"},
                                                {"server_id", id},
                                                {"device_id", std::string(device_id)},
                                                {"note", "rule references a server not in the registry"}});
  }
  return std::move(found.Servers);
}

std::vector<core::server::ServerGroup> API::GroupsForDevice(std::string_view device_id) const {
  std::unordered_set<std::string> wanted;
  for (const auto& s : ServersForDevice(device_id)) {
    if (!s.GroupID.empty()) wanted.insert(s.GroupID);
  }
  std::vector<core::server::ServerGroup> out;
  for (const auto& g : deps_.servers.ListGroups()) {
    if (g && wanted.count(g->ID) != 0) out.push_back(*g);
  }
  return out;
}

}  // namespace kovrin::api::operators
