// The system's part of the admin trail in the ledger: the freeze switches,
// the diagnostic reports, the minimum client versions, the team notification
// channels, the firewall grants and the push relay membership, each entry's
// payload record and one builder per entry shape.
//
//   "FREEZE"   "system"         "system"                the soft freeze entered   FreezeEntry
//   "UNFREEZE" "system"         "system"                the freeze lifted         UnfreezeEntry
//   "UPDATE"   "session"        "diag-<Unix ns>"        a diagnostic report       TestReportEntry
//   "UPDATE"   "system"         "client_policy/<comp>"  a minimum version set     ClientPolicySetEntry
//   "DELETE"   "system"         "client_policy/<comp>"  a minimum version removed ClientPolicyClearedEntry
//   "CREATE"   "notify_channel" channel id              a channel added           ChannelSavedEntry
//   "UPDATE"   "notify_channel" channel id              a channel changed         ChannelSavedEntry
//   "DELETE"   "notify_channel" channel id              a channel removed         ChannelDeletedEntry
//   "CREATE"   "network"        address prefix          the firewall opened       NetworkGrantEntry
//   "DELETE"   "network"        address prefix          the firewall closed       NetworkRevokeEntry
//   "CREATE"   "system"         "push_relay"            the relay joined          RelayEnrolledEntry
//   "DELETE"   "system"         "push_relay"            the relay left            RelayLeftEntry
//
// The ledger's hash chain covers the payload bytes, so each builder gives
// byte for byte what the gateway has always written for its entry. The
// builders leave the actor and the signatures empty: the one who makes the
// change fills them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/device/client_policy.h"
#include "core/ledger/entry.h"
#include "json/writer.h"

namespace kovrin::core::admin {

// The payload of "FREEZE" and "UNFREEZE": {"reason"}, the text the admin
// typed (may be empty).
struct FreezeChange {
  std::string Reason;
  bool operator==(const FreezeChange&) const = default;
};
void WriteJSON(json::Writer& w, const FreezeChange& c);

ledger::NewEntryParams FreezeEntry(const FreezeChange& c);
ledger::NewEntryParams UnfreezeEntry(const FreezeChange& c);

// The payload of a diagnostic report: {"client", "report", "summary",
// "timestamp"}, the values as the reporter sent them (summary null when it
// sent none, the zero time when it sent no timestamp). The report lives only
// in this entry.
struct TestReport {
  std::string Client;
  std::string Report;
  std::optional<std::map<std::string, int64_t>> Summary;
  Time Timestamp;
  bool operator==(const TestReport&) const = default;
};
void WriteJSON(json::Writer& w, const TestReport& r);

// "UPDATE" "session" "diag-" and `at` in Unix nanoseconds (decimal).
ledger::NewEntryParams TestReportEntry(const TestReport& r, Time at);

// "client_policy/" and the component: the resource of a minimum version.
std::string ClientPolicyResource(std::string_view component);

// "UPDATE" "system", payload the policy's JSON form (component, min_version,
// deadline, reason when not empty, set_by when not empty, set_at).
ledger::NewEntryParams ClientPolicySetEntry(const device::ClientPolicy& p);
// "DELETE" "system", payload {"component"}.
ledger::NewEntryParams ClientPolicyClearedEntry(std::string_view component);

// The payload of a channel saved: {"channel_id", "created", "enabled",
// "kind", "name", "target"}, the channel as stored and its masked
// destination. Never the destination itself.
struct ChannelSaved {
  std::string ChannelID;
  bool Created = false;  // the channel is new
  bool Enabled = false;
  std::string Kind;
  std::string Name;
  std::string Target;  // masked
  bool operator==(const ChannelSaved&) const = default;
};
void WriteJSON(json::Writer& w, const ChannelSaved& c);

// "CREATE" for a new channel, else "UPDATE"; "notify_channel" and its id.
ledger::NewEntryParams ChannelSavedEntry(const ChannelSaved& c);

// The payload of a channel removed: {"channel_id", "kind", "name",
// "target"}, the channel as it was read before.
struct ChannelDeleted {
  std::string ChannelID;
  std::string Kind;
  std::string Name;
  std::string Target;  // masked
  bool operator==(const ChannelDeleted&) const = default;
};
void WriteJSON(json::Writer& w, const ChannelDeleted& c);

// "DELETE" "notify_channel" and its id.
ledger::NewEntryParams ChannelDeletedEntry(const ChannelDeleted& c);

// The payload of a firewall opening, an object of texts with its members in
// byte order: "address", "error" (only when the hook failed), "expires_at",
// "grant_id", "hook_output", "reason". Written whether or not the hook
// succeeded: the firewall may have been changed half-way.
struct NetworkGrant {
  std::string GrantID;
  std::string Address;    // the single-address prefix
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  std::string Reason;
  std::string HookOutput;
  std::optional<std::string> Error;  // the hook's failure
  bool operator==(const NetworkGrant&) const = default;
};
void WriteJSON(json::Writer& w, const NetworkGrant& g);

// "CREATE" "network" and the address.
ledger::NewEntryParams NetworkGrantEntry(const NetworkGrant& g);

// The payload of a firewall closing: "address", "error" (only on failure),
// "grant_id" (possibly empty), "hook_output", "reason", in that order.
struct NetworkRevoke {
  std::string GrantID;
  std::string Address;
  std::string Reason;
  std::string HookOutput;
  std::optional<std::string> Error;
  bool operator==(const NetworkRevoke&) const = default;
};
void WriteJSON(json::Writer& w, const NetworkRevoke& r);

// "DELETE" "network" and the address.
ledger::NewEntryParams NetworkRevokeEntry(const NetworkRevoke& r);

// "CREATE" "system" "push_relay", payload {"customer_id", "public_url"}.
ledger::NewEntryParams RelayEnrolledEntry(std::string_view customer_id, std::string_view public_url);
// "DELETE" "system" "push_relay", payload {"customer_id"}.
ledger::NewEntryParams RelayLeftEntry(std::string_view customer_id);

}  // namespace kovrin::core::admin
