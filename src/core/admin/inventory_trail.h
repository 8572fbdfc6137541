// The inventory's trail in the ledger: the entries the admin changes of
// servers, server groups and access rules write, one builder for each, and
// the payload records of the entries that do not carry the record itself.
//
//   "CREATE" "server"        ServerCreatedEntry  the new server's JSON form
//   "UPDATE" "server"        ServerUpdatedEntry  the server's JSON form after the change
//   "DELETE" "server"        ServerDeletedEntry  ServerDeleted
//   "MOVE"   "server"        ServerMovedEntry    ServerMoved
//   "CREATE" "server_group"  GroupCreatedEntry   the group's JSON form
//   "DELETE" "server_group"  GroupDeletedEntry   GroupDeleted
//   "CREATE" "rule"          RuleCreatedEntry    the new rule's JSON form
//   "UPDATE" "rule"          RuleUpdatedEntry    the rule's JSON form after the change
//   "DELETE" "rule"          RuleDeletedEntry    no payload
//
// The builders leave the actor's key id, role and signatures to the caller
// (the admin lane fills them from who acted). The ledger's hash chain covers
// the payload bytes, so each builder gives byte for byte what these entries
// have always held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/access/rule.h"
#include "core/ledger/entry.h"
#include "core/server/registry_records.h"
#include "core/server/server.h"
#include "json/writer.h"

namespace kovrin::core::admin {

// Resource types and actions of the inventory's entries.
inline constexpr std::string_view kTrailServer = "server";
inline constexpr std::string_view kTrailServerGroup = "server_group";
inline constexpr std::string_view kTrailRule = "rule";
inline constexpr std::string_view kTrailCreate = "CREATE";
inline constexpr std::string_view kTrailUpdate = "UPDATE";
inline constexpr std::string_view kTrailDelete = "DELETE";
inline constexpr std::string_view kTrailMove = "MOVE";

// The payload of "DELETE" "server": members hostname, group_id, always
// written, in that order.
struct ServerDeleted {
  std::string Hostname;  // the deleted server's
  std::string GroupID;   // the group it was in
  bool operator==(const ServerDeleted&) const = default;
};
void WriteJSON(json::Writer& w, const ServerDeleted& d);

// The payload of "MOVE" "server": members affected_rules, from_group,
// to_group, in that order; affected_rules is null when the move left no rule
// behind.
struct ServerMoved {
  std::vector<server::AffectedRuleRef> AffectedRules;  // in the order the move reported them
  std::string FromGroup;
  std::string ToGroup;
  bool operator==(const ServerMoved&) const = default;
};
void WriteJSON(json::Writer& w, const ServerMoved& m);

// The payload of "DELETE" "server_group": the one member name.
struct GroupDeleted {
  std::string Name;  // the deleted group's
  bool operator==(const GroupDeleted&) const = default;
};
void WriteJSON(json::Writer& w, const GroupDeleted& d);

// The entries, resource id first where the record does not carry it.
ledger::NewEntryParams ServerCreatedEntry(const server::Server& server);
ledger::NewEntryParams ServerUpdatedEntry(const server::Server& server);
ledger::NewEntryParams ServerDeletedEntry(std::string_view server_id, const ServerDeleted& deleted);
ledger::NewEntryParams ServerMovedEntry(std::string_view server_id, const ServerMoved& moved);
ledger::NewEntryParams GroupCreatedEntry(const server::ServerGroup& group);
ledger::NewEntryParams GroupDeletedEntry(std::string_view group_id, const GroupDeleted& deleted);
// The rule as given, issuer certificate and signature included when it
// carries them (a client may send them; the record store keeps neither).
ledger::NewEntryParams RuleCreatedEntry(const access::ConditionAccessRule& rule);
ledger::NewEntryParams RuleUpdatedEntry(const access::ConditionAccessRule& rule);
ledger::NewEntryParams RuleDeletedEntry(std::string_view rule_id);

}  // namespace kovrin::core::admin
