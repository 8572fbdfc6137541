// The admin changes of the inventory: target servers, server groups and
// access rules, as the APIs' routes and the signed admin actions ask for them
// (see port/admin.h for what every admin change promises).
//
// Each change checks, in the order given below and against the live state,
// what the registry and the engine promise their readers: a server belongs
// to a registered group, no two servers share a hostname compared without
// regard to letter case, a server named by a rule is not deleted, a group is
// deleted only without servers, and the engine holds one rule per id. Then
// its rows and its one ledger entry commit as one unit, and only then do the
// registry and the engine's rule list take the change, before the call
// returns: a rule answered as created is enforced from that moment on.
//
// Refusals carry the kind their status comes from (invalid 400, forbidden
// 403, not found 404, conflict 409) and today's texts. A change that could
// not be recorded fails with port::ErrChangeNotMade() (kInternal), one whose
// outcome is unknown with port::ErrOutcomeUnknown() (kUnavailable); either
// way memory is as it was. Changes queued behind a slow database fail with
// kUnavailable too. Thread-safe; one change at a time per gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/access/rule.h"
#include "core/server/registry_records.h"
#include "core/server/server.h"
#include "port/admin.h"

namespace kovrin::port {

// A new server as asked for: the values as sent, which the change checks and
// cleans.
struct ServerDraft {
  std::string Name;      // cleaned by core::server::NormalizeName
  std::string Hostname;  // trimmed, then checked by core::server::ValidateHostname
  std::string IP;        // kept as given
  // Combined by core::server::NormalizePorts; a value outside 0 to 65535 is
  // refused with that very value.
  int64_t Port = 0;
  std::vector<int64_t> Ports;
  std::string GroupID;
  std::vector<std::string> Tags;
};

// The new values of a server update. What is left empty or absent keeps what
// the server holds.
struct ServerEditDraft {
  std::optional<std::string> Name;  // given: cleaned, so "" clears the name
  std::string Hostname;             // "" keeps; else trimmed and checked
  std::string IP;                   // "" keeps
  int64_t Port = 0;                 // 0 with no Ports keeps both; else as ServerDraft
  std::vector<int64_t> Ports;
  std::optional<std::vector<std::string>> Principals;  // given, even empty, replaces
  std::optional<std::vector<std::string>> Tags;        // likewise
};

// What a server create would make, as the live state allows it now.
struct ServerPlan {
  core::server::Server Server;  // cleaned; no id, creation time or author yet
  core::server::ServerGroup Group;
};

// A new server group as asked for.
struct GroupDraft {
  std::string ID;  // "" for a new id; an existing group's id replaces that group
  std::string Name;
};

class InventoryChanges {
 public:
  virtual ~InventoryChanges() = default;

  // ---- servers

  // Refusals, in this order: 400 "group_id is required"; the hostname's
  // (400, core::server::ValidateHostname); the ports' (400, "port must be
  // between 1 and 65535 (got %d)"); 403 "insufficient role to create
  // servers" below super_admin; 400 "group not found". Changes nothing.
  [[nodiscard]] virtual Result<ServerPlan> CheckCreateServer(const AdminActor& actor, const ServerDraft& draft) = 0;
  // The checks of CheckCreateServer, then 409 "server with hostname %s
  // already exists (id=%s)" when another server has the hostname without
  // regard to case (or, found by the database, "server with hostname %s
  // already exists"). The server made: a new id, created now by the actor,
  // no principals. Writes "CREATE" "server".
  [[nodiscard]] virtual Result<core::server::Server> CreateServer(const AdminActor& actor,
                                                                  const ServerDraft& draft) = 0;
  // Refusals, in this order: 404 "server not found"; 403 "admin role
  // required" below admin; 403 "not authorized for this server's group" for
  // a group admin of another group; 400 "invalid request" when `edit` is
  // nullopt (the caller could not read it); the ports' (400); the hostname's
  // (400); 409 "hostname %s already in use" when the hostname changes (byte
  // comparison) to one another server has without regard to case; 409
  // "server %s not found" when the server went meanwhile. Its group, creation
  // time and author stay. The server after the change; a change of nothing is
  // still written. Writes "UPDATE" "server".
  [[nodiscard]] virtual Result<core::server::Server> UpdateServer(const AdminActor& actor, std::string_view server_id,
                                                                  const std::optional<ServerEditDraft>& edit) = 0;
  // Refusals, in this order: 404 "server not found"; 403 "insufficient role"
  // below super_admin; 409 "server %s is referenced by rule %s, remove rule
  // first" (the first such rule in the engine's order). Writes "DELETE"
  // "server".
  [[nodiscard]] virtual Status DeleteServer(const AdminActor& actor, std::string_view server_id) = 0;
  // Refusals, all 400 but the role's, in this order: 403 "only super_admin
  // can move servers between groups"; "target_group is required" (also for a
  // body the caller could not read: it passes ""); "server %s not found";
  // "target group %s does not exist"; "server already in group %s". Rules are
  // not touched: every rule of the old group that names the server (by id, or
  // by its exact hostname) is reported, in the engine's order, with status
  // "orphaned_reference". Writes "MOVE" "server".
  [[nodiscard]] virtual Result<core::server::MoveResult> MoveServer(const AdminActor& actor, std::string_view server_id,
                                                                    std::string_view target_group) = 0;

  // ---- server groups

  // The checks of CreateGroup, changing nothing.
  [[nodiscard]] virtual Status CheckCreateGroup(const AdminActor& actor, const GroupDraft& draft) = 0;
  // Refusals: on a route 403 "only super_admin can create server groups"
  // below super_admin, then 400 "invalid request" when `draft` is nullopt
  // (the caller could not read it), then 400 "name is required"; for an
  // action the name first, then the role. The group made: `draft`'s id or a
  // new one, the name as given (names need not be unique), created now by
  // the actor. Writes "CREATE" "server_group".
  [[nodiscard]] virtual Result<core::server::ServerGroup> CreateGroup(const AdminActor& actor,
                                                                      const std::optional<GroupDraft>& draft) = 0;
  // Refusals, in this order: 404 "group not found"; 403 "only super_admin can
  // delete server groups"; 409 "group %s still has servers, remove them
  // first". Writes "DELETE" "server_group".
  [[nodiscard]] virtual Status DeleteGroup(const AdminActor& actor, std::string_view group_id) = 0;

  // ---- access rules

  // The checks of CreateRule, changing nothing; on an action the rule comes
  // back with the id "preview".
  [[nodiscard]] virtual Result<core::access::ConditionAccessRule> CheckCreateRule(
      const AdminActor& actor, core::access::ConditionAccessRule rule) = 0;
  // `rule` as sent (a route) or as the action's parameters describe it: the
  // change sets the author and the times, and refuses, on a route, in this
  // order: an empty id is replaced by a new one; the rule's own checks
  // (400, ConditionAccessRule::Validate, which also sets the default
  // lifetime); its approvers' (400, core::access::ValidateApprovers with the
  // signer registry's roles); 403 "insufficient role to create rules" below
  // admin; 403 "admin scoped to group %s cannot create rules for server in
  // group %s" for a group admin and a server elsewhere or unknown; 400
  // "server_id does not reference an existing server"; 409 "rule_id already
  // exists". On an action: 403 "insufficient role to create rules"; 400
  // "server_id and principal are required"; 400 "server not found"; 403
  // "admin scoped to another group cannot create this rule"; then a new id,
  // the rule's own checks and its approvers'. The rule made, which the engine
  // holds at the end of its list before the call returns. Writes "CREATE"
  // "rule".
  [[nodiscard]] virtual Result<core::access::ConditionAccessRule> CreateRule(
      const AdminActor& actor, core::access::ConditionAccessRule rule) = 0;
  // Refusals, in this order: 404 "rule not found"; 403 "insufficient role to
  // change rules"; 403 "not authorized for this server group" for a group
  // admin unless both the stored rule's server and the new one are registered
  // in its group; then the rule takes the path's id, the update time now and,
  // without a creation time, the stored one, and the rule's own checks (400)
  // and its approvers' (400) run; 400 "server_id does not reference an
  // existing server". Every other member is taken as given. The rule keeps
  // its place in the engine's list. Writes "UPDATE" "rule".
  [[nodiscard]] virtual Result<core::access::ConditionAccessRule> UpdateRule(
      const AdminActor& actor, std::string_view rule_id, core::access::ConditionAccessRule rule) = 0;
  // Refusals, in this order: 404 "rule not found"; 403 "insufficient role to
  // delete rules"; 403 "not authorized for this server group" for a group
  // admin unless the rule's server is registered in its group. Writes
  // "DELETE" "rule".
  [[nodiscard]] virtual Status DeleteRule(const AdminActor& actor, std::string_view rule_id) = 0;
};

}  // namespace kovrin::port
