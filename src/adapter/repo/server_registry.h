// The live server groups and target servers of the gateway, in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/repo/record_map.h"
#include "base/rw_mutex.h"
#include "port/record_sync.h"
#include "port/servers.h"

namespace kovrin::adapter::repo {

using port::GroupPtr;
using port::ServerPtr;

// Every group by ID and every server by ID, as immutable snapshots, with the
// invariants and error texts of port/servers.h. Built empty and filled by the
// assembly with AddGroup then AddServer; other gateways' changes arrive
// through the four local operations, which skip every check. Never touches
// the database, never logs, runs no callbacks. Thread-safe; one lock for both
// maps.
class ServerRegistry final : public port::ServerCRUD, public port::ServerSync {
 public:
  void AddGroup(core::server::ServerGroup group) override;
  Status AddServer(core::server::Server server) override;
  Status DeleteGroup(std::string_view group_id) override;
  Status DeleteServer(std::string_view server_id, const std::vector<core::server::RuleRef>& rules) override;
  ServerPtr FindServerByHostname(std::string_view hostname) const override;
  GroupPtr GetGroup(std::string_view group_id) const override;
  ServerPtr GetServer(std::string_view server_id) const override;
  std::vector<GroupPtr> ListGroups() const override;
  std::vector<ServerPtr> ListServers() const override;
  Result<core::server::MoveResult> MoveServer(std::string_view server_id, std::string_view target_group_id,
                                              const std::vector<core::server::AffectedRuleCheck>& checks) override;
  int ServerCount(std::string_view group_id) const override;
  std::vector<ServerPtr> ServersInGroup(std::string_view group_id) const override;
  Status UpdateServer(std::string_view server_id, const core::server::ServerEdit& edit) override;

  // The GroupID of the server FindServerByHostname finds, or empty text.
  std::string FindGroupForHost(std::string_view hostname) const;

  // Local operations for changes another gateway made (and checked) already.
  // Store under the record's ID unchanged, with no group or hostname check.
  void ReplaceServer(core::server::Server server);
  void ReplaceGroup(core::server::ServerGroup group);
  // Remove with no rule or membership check; silent when absent.
  void RemoveServerLocal(std::string_view server_id);
  void RemoveGroupLocal(std::string_view group_id);

  // For the registry sync: as ReplaceGroup / ReplaceServer (RemoveGroupLocal /
  // RemoveServerLocal when nullopt), only while `still(current)` holds for the
  // record held now (nullptr when absent), in one hold of the write lock; true
  // when it changed something. `still` must not call back into the registry.
  bool ReplaceGroupIf(std::string_view group_id, const std::function<bool(const core::server::ServerGroup*)>& still,
                      std::optional<core::server::ServerGroup> group) override;
  bool ReplaceServerIf(std::string_view server_id, const std::function<bool(const core::server::Server*)>& still,
                       std::optional<core::server::Server> server) override;

 private:
  ServerPtr FindByHostnameLocked(std::string_view hostname) const;

  mutable base::RWMutex mu_;
  // Both guarded by mu_; never hold another registry's lock with it.
  RecordMap<GroupPtr> groups_;
  RecordMap<ServerPtr> servers_;
};

}  // namespace kovrin::adapter::repo
