// The server and group registry as the other subsystems see it, one interface
// per role.
//
// Records are immutable snapshots handed out as shared pointers to const: a
// reader sees a record wholly before or wholly after UpdateServer or
// MoveServer, the next lookup returns the changed record, and a holder of an
// older snapshot keeps reading the older values.
//
// Invariants the registry keeps: a server belongs to a registered group; no
// two servers share a hostname compared without regard to letter case
// (Unicode simple case folding); a group is deleted only when no server is in
// it; a server is deleted only when none of the given rules names it. Each
// check and the change it guards happen in one hold of the write lock.
//
// All implementations are safe to share between threads, run no callbacks and
// never touch the database: an admin change commits its rows first and then
// changes the registry (see admin::Lane). A refused operation changes
// nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/server/registry_records.h"
#include "core/server/server.h"

namespace kovrin::port {

using ServerPtr = std::shared_ptr<const core::server::Server>;
using GroupPtr = std::shared_ptr<const core::server::ServerGroup>;

class ServerLookup {
 public:
  virtual ~ServerLookup() = default;
  // A server whose hostname equals `hostname` without regard to case, or
  // nullptr.
  [[nodiscard]] virtual ServerPtr FindServerByHostname(std::string_view hostname) const = 0;
};

class ServerReader {
 public:
  virtual ~ServerReader() = default;
  // The server under `server_id`, or nullptr.
  [[nodiscard]] virtual ServerPtr GetServer(std::string_view server_id) const = 0;
  // Every group, ordered by CreatedAt (earlier first), equal instants by ID in
  // byte order.
  [[nodiscard]] virtual std::vector<GroupPtr> ListGroups() const = 0;
  // Every server, in the same order by CreatedAt and ID.
  [[nodiscard]] virtual std::vector<ServerPtr> ListServers() const = 0;
  // The servers whose GroupID equals `group_id` exactly, in ListServers order;
  // empty for an empty or unknown group.
  [[nodiscard]] virtual std::vector<ServerPtr> ServersInGroup(std::string_view group_id) const = 0;
};

class ServerAdmin {
 public:
  virtual ~ServerAdmin() = default;
  // Stores the group under its ID, replacing any group with that ID; no checks.
  virtual void AddGroup(core::server::ServerGroup group) = 0;
  // Errors, in this order: "group %s does not exist" (the server's GroupID),
  // "server with hostname %s already exists (id=%s)" (the new hostname, the
  // existing server's ID).
  [[nodiscard]] virtual Status AddServer(core::server::Server server) = 0;
  [[nodiscard]] virtual GroupPtr GetGroup(std::string_view group_id) const = 0;
  [[nodiscard]] virtual ServerPtr GetServer(std::string_view server_id) const = 0;
  // Refused with "group %s still has servers, remove them first" while a
  // server is in the group; an unknown group is no error. (Also how a group
  // or server added but not saved is taken back.)
  [[nodiscard]] virtual Status DeleteGroup(std::string_view group_id) = 0;
  // Refused with "server %s not found", or with "server %s is referenced by
  // rule %s, remove rule first" for the first reference (in list order) one of
  // whose targets equals the server id.
  [[nodiscard]] virtual Status DeleteServer(std::string_view server_id,
                                            const std::vector<core::server::RuleRef>& rules) = 0;
};

// Everything the client and phone API does with servers and groups.
class ServerCRUD : public ServerLookup, public ServerReader, public ServerAdmin {
 public:
  [[nodiscard]] Status DeleteGroup(std::string_view group_id) override = 0;
  [[nodiscard]] Status DeleteServer(std::string_view server_id,
                                    const std::vector<core::server::RuleRef>& rules) override = 0;
  [[nodiscard]] ServerPtr GetServer(std::string_view server_id) const override = 0;
  // Moves the server into `target_group_id` and reports, in the order of
  // `checks`, each check of the old group that names the server by id or by
  // its exact (case-sensitive) hostname. Errors, in this order: "server %s not
  // found", "target group %s does not exist", "server already in group %s".
  // Affected rules never refuse the move.
  [[nodiscard]] virtual Result<core::server::MoveResult> MoveServer(
      std::string_view server_id, std::string_view target_group_id,
      const std::vector<core::server::AffectedRuleCheck>& checks) = 0;
  // The number of servers whose GroupID equals `group_id` exactly.
  [[nodiscard]] virtual int ServerCount(std::string_view group_id) const = 0;
  // Applies the edit; GroupID, CreatedAt and CreatedBy stay. Errors: "server
  // %s not found"; "hostname %s already in use" when the hostname changes (byte
  // comparison) and another server has it without regard to case.
  [[nodiscard]] virtual Status UpdateServer(std::string_view server_id, const core::server::ServerEdit& edit) = 0;
};

}  // namespace kovrin::port
