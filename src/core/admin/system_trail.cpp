/*
 * Payload records and a few loose values become ledger parameters through one helper. Where a
 * record type exists, its writer and the generic encoder give the payload; the entries for a
 * cleared policy and for the relay build their small objects directly on a writer. The resource id
 * is a fixed word, a prefixed key or an id from the record, depending on what was changed.
 */
#include "core/admin/system_trail.h"

#include <utility>

#include "base/strings.h"

namespace kovrin::core::admin {
namespace {

// Unlike the action and type, the resource id is taken by value and moved, since several callers
// build it on the spot.
ledger::NewEntryParams Entry(std::string_view action, std::string_view resource_type, std::string resource_id,
                             std::string payload) {
  ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = std::string(resource_type);
  p.ResourceID = std::move(resource_id);
  p.Payload = std::move(payload);
  return p;
}

}  // namespace

void WriteJSON(json::Writer& w, const FreezeChange& c) {
  w.BeginObject();
  w.Field("reason", c.Reason);
  w.EndObject();
}

ledger::NewEntryParams FreezeEntry(const FreezeChange& c) {
  // The freeze state has no id of its own, so type and id are the same word, and freezing and
  // unfreezing share one resource.
  return Entry("FREEZE", "system", "system", json::Encode(c));
}

ledger::NewEntryParams UnfreezeEntry(const FreezeChange& c) {
  return Entry("UNFREEZE", "system", "system", json::Encode(c));
}

void WriteJSON(json::Writer& w, const TestReport& r) {
  w.BeginObject();
  w.Field("client", r.Client);
  w.Field("report", r.Report);
  w.Field("summary", r.Summary);
  w.Field("timestamp", r.Timestamp);
  w.EndObject();
}

ledger::NewEntryParams TestReportEntry(const TestReport& r, Time at) {
  // The id comes from the caller's time, not from the report's own timestamp, which the reporter
  // supplies. A time of 1700000000000000000 ns gives "diag-1700000000000000000"; two reports with
  // an equal `at` would share an id.
  return Entry("UPDATE", "session", StrCat("diag-", at.UnixNano()), json::Encode(r));
}

// Setting and clearing both build their id here, so the two entries for one component meet on the
// same resource.
std::string ClientPolicyResource(std::string_view component) { return StrCat("client_policy/", component); }

ledger::NewEntryParams ClientPolicySetEntry(const device::ClientPolicy& p) {
  return Entry("UPDATE", "system", ClientPolicyResource(p.Component), json::Encode(p));
}

ledger::NewEntryParams ClientPolicyClearedEntry(std::string_view component) {
  json::Writer w;
  w.BeginObject();
  w.Field("component", component);
  w.EndObject();
  // The text is taken only after the object is closed, so the payload is complete JSON.
  return Entry("DELETE", "system", ClientPolicyResource(component), w.Take());
}

void WriteJSON(json::Writer& w, const ChannelSaved& c) {
  w.BeginObject();
  w.Field("channel_id", c.ChannelID);
  w.Field("created", c.Created);
  w.Field("enabled", c.Enabled);
  w.Field("kind", c.Kind);
  w.Field("name", c.Name);
  w.Field("target", c.Target);
  w.EndObject();
}

ledger::NewEntryParams ChannelSavedEntry(const ChannelSaved& c) {
  // The same flag picks the action and is written to the payload, so the two cannot disagree.
  return Entry(c.Created ? "CREATE" : "UPDATE", "notify_channel", c.ChannelID, json::Encode(c));
}

void WriteJSON(json::Writer& w, const ChannelDeleted& c) {
  w.BeginObject();
  w.Field("channel_id", c.ChannelID);
  w.Field("kind", c.Kind);
  w.Field("name", c.Name);
  w.Field("target", c.Target);
  w.EndObject();
}

ledger::NewEntryParams ChannelDeletedEntry(const ChannelDeleted& c) {
  return Entry("DELETE", "notify_channel", c.ChannelID, json::Encode(c));
}

void WriteJSON(json::Writer& w, const NetworkGrant& g) {
  w.BeginObject();
  w.Field("address", g.Address);
  // A set but empty error is still written; only an unset one drops the member. Its place between
  // address and expires_at keeps byte order.
  if (g.Error) w.Field("error", *g.Error);
  w.Field("expires_at", g.ExpiresAt);
  w.Field("grant_id", g.GrantID);
  w.Field("hook_output", g.HookOutput);
  w.Field("reason", g.Reason);
  w.EndObject();
}

ledger::NewEntryParams NetworkGrantEntry(const NetworkGrant& g) {
  // Grants for one address share a resource id, and the payload's grant_id tells them apart.
  return Entry("CREATE", "network", g.Address, json::Encode(g));
}

void WriteJSON(json::Writer& w, const NetworkRevoke& r) {
  w.BeginObject();
  w.Field("address", r.Address);
  // The member's presence marks the failure, so an unset error must not be written as null or "".
  if (r.Error) w.Field("error", *r.Error);
  w.Field("grant_id", r.GrantID);
  w.Field("hook_output", r.HookOutput);
  w.Field("reason", r.Reason);
  w.EndObject();
}

ledger::NewEntryParams NetworkRevokeEntry(const NetworkRevoke& r) {
  return Entry("DELETE", "network", r.Address, json::Encode(r));
}

ledger::NewEntryParams RelayEnrolledEntry(std::string_view customer_id, std::string_view public_url) {
  json::Writer w;
  w.BeginObject();
  w.Field("customer_id", customer_id);
  w.Field("public_url", public_url);
  w.EndObject();
  // The resource is a fixed word and the customer id stays in the payload, so joining and leaving
  // fall on one resource.
  return Entry("CREATE", "system", "push_relay", w.Take());
}

ledger::NewEntryParams RelayLeftEntry(std::string_view customer_id) {
  json::Writer w;
  w.BeginObject();
  w.Field("customer_id", customer_id);
  w.EndObject();
  return Entry("DELETE", "system", "push_relay", w.Take());
}

}  // namespace kovrin::core::admin
