/*
 * Builders turn an inventory change into ledger parameters: a create or update encodes the whole
 * record, a server or group deletion and a move encode a small record of their own, and a rule
 * deletion carries no payload. All pass through one helper, so the parameters are filled alike.
 * What the payload lacks, such as a deleted server's id, stands only in the resource id.
 */
#include "core/admin/inventory_trail.h"

#include <utility>

namespace kovrin::core::admin {
namespace {

// Fills four members and leaves the others at their defaults. The payload is taken by value and
// moved, so the encoded text goes in unaltered.
ledger::NewEntryParams Entry(std::string_view action, std::string_view resource_type, std::string_view resource_id,
                             std::string payload) {
  ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = std::string(resource_type);
  p.ResourceID = std::string(resource_id);
  p.Payload = std::move(payload);
  return p;
}

}  // namespace

void WriteJSON(json::Writer& w, const ServerDeleted& d) {
  w.BeginObject();
  // Hostname comes before group_id here, not in alphabetical order; sorting them would change the
  // hashed bytes.
  w.Field("hostname", d.Hostname);
  w.Field("group_id", d.GroupID);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ServerMoved& m) {
  w.BeginObject();
  w.Field("affected_rules", m.AffectedRules);  // an empty list is written as null
  w.Field("from_group", m.FromGroup);
  w.Field("to_group", m.ToGroup);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const GroupDeleted& d) {
  w.BeginObject();
  w.Field("name", d.Name);
  w.EndObject();
}

ledger::NewEntryParams ServerCreatedEntry(const server::Server& server) {
  return Entry(kTrailCreate, kTrailServer, server.ID, json::Encode(server));
}

ledger::NewEntryParams ServerUpdatedEntry(const server::Server& server) {
  return Entry(kTrailUpdate, kTrailServer, server.ID, json::Encode(server));
}

// The id is a separate argument because the payload record has no member for it.
ledger::NewEntryParams ServerDeletedEntry(std::string_view server_id, const ServerDeleted& deleted) {
  return Entry(kTrailDelete, kTrailServer, server_id, json::Encode(deleted));
}

ledger::NewEntryParams ServerMovedEntry(std::string_view server_id, const ServerMoved& moved) {
  return Entry(kTrailMove, kTrailServer, server_id, json::Encode(moved));
}

ledger::NewEntryParams GroupCreatedEntry(const server::ServerGroup& group) {
  return Entry(kTrailCreate, kTrailServerGroup, group.ID, json::Encode(group));
}

ledger::NewEntryParams GroupDeletedEntry(std::string_view group_id, const GroupDeleted& deleted) {
  return Entry(kTrailDelete, kTrailServerGroup, group_id, json::Encode(deleted));
}

ledger::NewEntryParams RuleCreatedEntry(const access::ConditionAccessRule& rule) {
  return Entry(kTrailCreate, kTrailRule, rule.ID, json::Encode(rule));
}

ledger::NewEntryParams RuleUpdatedEntry(const access::ConditionAccessRule& rule) {
  return Entry(kTrailUpdate, kTrailRule, rule.ID, json::Encode(rule));
}

ledger::NewEntryParams RuleDeletedEntry(std::string_view rule_id) {
  // The payload is zero bytes long, not an empty JSON object, so a reader must not parse it
  // unconditionally.
  return Entry(kTrailDelete, kTrailRule, rule_id, "");
}

}  // namespace kovrin::core::admin
