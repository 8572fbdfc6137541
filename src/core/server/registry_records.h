// Records that exist only as arguments and results of the server registry:
// the values of a server edit, the rule references a deletion or a move must
// consider, and what a move reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/server/server.h"
#include "json/writer.h"

namespace kovrin::core::server {

// The new values of a server update.
struct ServerEdit {
  std::string Name;
  std::string Hostname;
  std::string IP;
  int Port = 0;
  std::vector<int> Ports;
  // Absent keeps the server's principals; a given list, even empty, replaces them.
  std::optional<std::vector<std::string>> Principals;
  std::vector<std::string> Tags;  // always replaces the server's tags
  bool operator==(const ServerEdit&) const = default;
};

// A rule as a server deletion must consider it.
struct RuleRef {
  std::string RuleID;
  std::vector<std::string> TargetServers;  // server ids the rule names
  bool operator==(const RuleRef&) const = default;
};

// A rule as a server move must consider it.
struct AffectedRuleCheck {
  std::string RuleID;
  std::string Name;  // the rule's display name
  // Group of the rule's target server as the caller saw it before the move;
  // empty when that server is not registered.
  std::string ServerGroupID;
  std::vector<std::string> TargetServers;  // server ids or hostnames
  bool operator==(const AffectedRuleCheck&) const = default;
};

inline constexpr std::string_view kStatusOrphanedReference = "orphaned_reference";

// A rule left pointing into the group a server was moved out of.
struct AffectedRuleRef {
  std::string RuleID;
  std::string Name;
  std::string Status;  // always "orphaned_reference"
  bool operator==(const AffectedRuleRef&) const = default;
};

struct MoveResult {
  core::server::Server Server;  // the moved server as it now is, in its new group
  std::string FromGroup;
  std::string ToGroup;
  std::vector<AffectedRuleRef> AffectedRules;  // in the order of the checks given
  bool operator==(const MoveResult&) const = default;
};

inline void WriteJSON(json::Writer& w, const AffectedRuleRef& r) {
  w.BeginObject();
  w.Field("rule_id", r.RuleID);
  w.Field("name", r.Name);
  w.Field("status", r.Status);
  w.EndObject();
}

// "affected_rules" is [] when the move left no rule behind.
inline void WriteJSON(json::Writer& w, const MoveResult& m) {
  w.BeginObject();
  w.Field("server", m.Server);
  w.Field("from_group", m.FromGroup);
  w.Field("to_group", m.ToGroup);
  w.FieldArray("affected_rules", m.AffectedRules);
  w.EndObject();
}

}  // namespace kovrin::core::server
