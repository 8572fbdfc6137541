/*
 * Gives the operator handlers their shared steps: finding the signer behind a request, turning
 * that signer into the actor of an admin change, shaping refusals and plain status answers, and
 * working out which servers and groups a device may see. GroupsForDevice builds on
 * ServersForDevice, so both views follow the same access rules. The one piece of state kept here
 * is a process-wide set of missing server ids, which keeps repeated lookups from logging the same
 * id again.
 */
#include "api/operator/family.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "base/strings.h"
#include "core/access/rule.h"

namespace kovrin::api::operators {
namespace {

// Server ids that rules name but the registry lacks, each logged once for the
// life of the process.
class DanglingServers {
 public:
  // True the first time `id` is seen.
  bool Insert(std::string_view id) {
    std::lock_guard lock(mu_);
    // Testing and inserting are one step under the lock, so of two threads bringing the same new
    // id just one gets true.
    return ids_.emplace(id).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_; never emptied
};

DanglingServers& Dangling() {
  // Never deleted, so a handler still running while the process exits cannot touch a destroyed
  // set.
  static DanglingServers* d = new DanglingServers();  // lives as long as the process
  return *d;
}

}  // namespace

port::SignerPtr Family::Actor(const Request& req) const { return api::common::Actor(req, deps.signers); }

logging::Logger Family::Clog(const Request& req, std::string_view component) const {
  return api::common::Clog(req, deps.logger, component);
}

port::AdminActor Family::RouteActor(const Request& req, const core::signer::SignerRecord& actor,
                                    bool signed_by_role) const {
  port::AdminActor a;
  a.Signer = actor;
  if (signed_by_role) a.Signatures = port::RouteSignature(actor, deps.clock.Now());
  a.Surface = port::AdminSurface::kRoute;
  a.Log = req.ctx.has_logger() ? *req.ctx.logger() : deps.logger;
  return a;
}

Response Family::Refused(const Error& e) { return adapter::httpapi::ErrorJSON(api::common::StatusOf(e), e.message()); }

Response Family::Done(std::string_view status) {
  adapter::httpapi::JSONObject o;
  o.Set("status", std::string(status));
  return adapter::httpapi::WriteJSON(200, o);
}

std::vector<core::server::Server> Family::ServersForDevice(std::string_view device_id) const {
  const port::ServerCRUD& servers = deps.servers;
  core::access::ServerLookup lookup = [&servers](std::string_view id) -> std::optional<core::server::Server> {
    auto s = servers.GetServer(id);
    if (!s) return std::nullopt;
    return *s;
  };
  auto found = core::access::ServersForDevice(device_id, deps.rules.Rules(), lookup);
  for (const std::string& id : found.MissingServerIDs) {
    // The set is keyed by server id alone: the entry names the device whose lookup came first, and
    // later devices hitting the same id log nothing.
    if (!Dangling().Insert(id)) continue;
    deps.logger.Warn("dangling_rule_skipped", {{"component", "rules"},
                                               {"server_id", id},
                                               {"device_id", std::string(device_id)},
                                               {"note", "rule references a server not in the registry"}});
  }
  return std::move(found.Servers);
}

std::vector<core::server::ServerGroup> Family::GroupsForDevice(std::string_view device_id) const {
  // Several servers of one group collapse into one id; servers without a group add nothing.
  std::unordered_set<std::string> wanted;
  for (const auto& s : ServersForDevice(device_id)) {
    if (!s.GroupID.empty()) wanted.insert(s.GroupID);
  }
  std::vector<core::server::ServerGroup> out;
  for (const auto& g : deps.servers.ListGroups()) {
    // Walking the registry's list rather than the set gives the registry's order, and drops a
    // group id that the registry does not list.
    if (g && wanted.count(g->ID) != 0) out.push_back(*g);
  }
  return out;
}

}  // namespace kovrin::api::operators
