// The inventory entries against the bytes these entries have always held,
// captured from the writers they replace: the ledger's chain covers them.
#include "core/admin/inventory_trail.h"

#include <gtest/gtest.h>

namespace kovrin::core::admin {
namespace {

using access::ConditionAccessRule;
using server::Server;
using server::ServerGroup;

// Carries nine fractional digits and an offset of 3600 seconds, so the payloads must show
// 2026-03-01T10:00:00.123456789+01:00. An entry that converted to UTC or cut the fraction would
// fail on it.
Time T1() { return Time::FromCivil(2026, 3, 1, 10, 0, 0, 123456789, 3600); }
// With no fraction and no offset given, this time must come out as 2026-03-02T11:30:05Z: no empty
// fraction, and Z rather than +00:00.
Time T2() { return Time::FromCivil(2026, 3, 2, 11, 30, 5); }

// Sets every field the server payload can hold, so the expected text fixes the order of all its
// keys. The name adds the characters that are escaped for HTML.
Server FullServer() {
  Server s;
  s.ID = "3f2a9c1e-0000-4000-8000-000000000001";
  s.Name = "Web <1> & co";
  s.Hostname = "web-1.example.com";
  s.IP = "10.0.0.5";
  s.Port = 22;
  s.Ports = {22, 2222};
  s.GroupID = "grp-a";
  s.Principals = {"deploy", "root"};
  s.Tags = {"prod", "eu\xE2\x80\xA8x", "\xff"};
  s.CreatedAt = T1();
  s.CreatedBy = "super-1";
  return s;
}

// Shows which keys vanish when unset: name, ip, port, ports, principals and tags are left out of
// the payload, while group_id and created_by stay as empty strings. Moving a field from one set to
// the other changes the bytes.
Server BareServer() {
  Server s;
  s.ID = "srv-bare";
  s.Hostname = "10.1.2.3";
  s.CreatedAt = T2();
  return s;
}

// Has no issuer fields, and its payload ends at updated_at. The second approval step has an empty
// signer name on purpose, since signer_name is still written there as "".
ConditionAccessRule FullRule() {
  ConditionAccessRule r;
  r.ID = "rule-1";
  r.Name = "ops <deploy>";
  r.DeviceIDs = {"dev-1", "dev-2"};
  r.SourceNetwork = "10.0.0.0/8";
  r.ServerID = "srv-a";
  r.Principal = "deploy";
  r.ApprovalChain = {{1, "admin-1", "Ann & Co"}, {2, "root-1", ""}};
  r.TTLSeconds = 600;
  r.CreatedBy = "admin-1";
  r.CreatedAt = T1();
  r.UpdatedAt = T2();
  return r;
}

// Adds only the two binary fields, which are written as padded standard base64. The four bytes 30
// 82 01 ff give MIIB/w==, which exercises both the slash and the padding; 01 02 03 give AQID with
// no padding.
ConditionAccessRule IssuedRule() {
  ConditionAccessRule r = FullRule();
  r.IssuerCert = {0x30, 0x82, 0x01, 0xff};
  r.IssuerSignature = {0x01, 0x02, 0x03};
  return r;
}

// Leaves the lists, the TTL and both times at their defaults. In contrast to the bare server,
// nothing but the issuer fields is dropped: empty lists become null, the TTL 0, and an unset time
// 0001-01-01T00:00:00Z.
ConditionAccessRule EmptyRule() {
  ConditionAccessRule r;
  r.ID = "rule-2";
  r.ServerID = "srv-b";
  r.Principal = "x";
  return r;
}

// One row of the table: an entry already built by the function under test, and beside it what it
// must hold. The name serves only to identify the row when a check fails.
struct Golden {
  const char* name;
  ledger::NewEntryParams entry;
  const char* action;
  const char* resource_type;
  const char* resource_id;
  std::string payload;
};

// Compares whole payload strings rather than parsed JSON, because key order, escapes and omitted
// keys all count. A new kind of inventory entry needs its own row here.
TEST(InventoryTrailTest, EveryEntryKeepsItsBytes) {
  // Created and updated rows share one payload for the same object and differ only in the action.
  // A deleted server or group has its id in ResourceID alone, and a deleted rule has no payload at
  // all, not even {}. A move that leaves no rule behind writes affected_rules as null, not []. In
  // the second move the literal is split before the 2, since \xA92 would otherwise be read as a
  // single hex escape.
  const Golden cases[] = {
      {"server created", ServerCreatedEntry(FullServer()), "CREATE", "server", "3f2a9c1e-0000-4000-8000-000000000001",
       R"j({"id":"3f2a9c1e-0000-4000-8000-000000000001","name":"Web \u003c1\u003e \u0026 co","hostname":"web-1.example.com",)j"
       R"j("ip":"10.0.0.5","port":22,"ports":[22,2222],"group_id":"grp-a","principals":["deploy","root"],)j"
       R"j("tags":["prod","eu\u2028x","\ufffd"],"created_at":"2026-03-01T10:00:00.123456789+01:00","created_by":"super-1"})j"},
      {"bare server created", ServerCreatedEntry(BareServer()), "CREATE", "server", "srv-bare",
       R"j({"id":"srv-bare","hostname":"10.1.2.3","group_id":"","created_at":"2026-03-02T11:30:05Z","created_by":""})j"},
      {"server updated", ServerUpdatedEntry(FullServer()), "UPDATE", "server", "3f2a9c1e-0000-4000-8000-000000000001",
       R"j({"id":"3f2a9c1e-0000-4000-8000-000000000001","name":"Web \u003c1\u003e \u0026 co","hostname":"web-1.example.com",)j"
       R"j("ip":"10.0.0.5","port":22,"ports":[22,2222],"group_id":"grp-a","principals":["deploy","root"],)j"
       R"j("tags":["prod","eu\u2028x","\ufffd"],"created_at":"2026-03-01T10:00:00.123456789+01:00","created_by":"super-1"})j"},
      {"server deleted", ServerDeletedEntry("srv-9", {"Web-9.Example.com", "grp-<a>"}), "DELETE", "server", "srv-9",
       R"j({"hostname":"Web-9.Example.com","group_id":"grp-\u003ca\u003e"})j"},
      {"server deleted, odd bytes", ServerDeletedEntry("srv-10", {"h\xff", ""}), "DELETE", "server", "srv-10",
       R"j({"hostname":"h\ufffd","group_id":""})j"},
      {"server moved, no rule left", ServerMovedEntry("srv-a", {{}, "grp-a", "grp-b"}), "MOVE", "server", "srv-a",
       R"j({"affected_rules":null,"from_group":"grp-a","to_group":"grp-b"})j"},
      {"server moved, two rules left",
       ServerMovedEntry("srv-a", {{{"r1", "rule <one>", "orphaned_reference"}, {"r2", "", "orphaned_reference"}},
                                  "g&1",
                                  "g\xE2\x80\xA9"
                                  "2"}),
       "MOVE", "server", "srv-a",
       R"j({"affected_rules":[{"rule_id":"r1","name":"rule \u003cone\u003e","status":"orphaned_reference"},)j"
       R"j({"rule_id":"r2","name":"","status":"orphaned_reference"}],"from_group":"g\u00261","to_group":"g\u20292"})j"},
      {"group created", GroupCreatedEntry({"grp-c", "Ops & <Dev>", T1(), "root-1"}), "CREATE", "server_group", "grp-c",
       R"j({"id":"grp-c","name":"Ops \u0026 \u003cDev\u003e","created_at":"2026-03-01T10:00:00.123456789+01:00",)j"
       R"j("created_by":"root-1"})j"},
      {"group created without author", GroupCreatedEntry({"grp-d", "", T2(), ""}), "CREATE", "server_group", "grp-d",
       R"j({"id":"grp-d","name":"","created_at":"2026-03-02T11:30:05Z"})j"},
      {"group deleted", GroupDeletedEntry("grp-c", {"Ops & <Dev>\xE2\x80\xA8"}), "DELETE", "server_group", "grp-c",
       R"j({"name":"Ops \u0026 \u003cDev\u003e\u2028"})j"},
      {"unnamed group deleted", GroupDeletedEntry("grp-d", {""}), "DELETE", "server_group", "grp-d",
       R"j({"name":""})j"},
      {"rule created", RuleCreatedEntry(FullRule()), "CREATE", "rule", "rule-1",
       R"j({"rule_id":"rule-1","name":"ops \u003cdeploy\u003e","device_ids":["dev-1","dev-2"],"source_network":"10.0.0.0/8",)j"
       R"j("server_id":"srv-a","principal":"deploy","approval_chain":[{"step":1,"signer_id":"admin-1",)j"
       R"j("signer_name":"Ann \u0026 Co"},{"step":2,"signer_id":"root-1","signer_name":""}],"ttl_seconds":600,)j"
       R"j("created_by":"admin-1","created_at":"2026-03-01T10:00:00.123456789+01:00","updated_at":"2026-03-02T11:30:05Z"})j"},
      {"rule created with its issuer", RuleCreatedEntry(IssuedRule()), "CREATE", "rule", "rule-1",
       R"j({"rule_id":"rule-1","name":"ops \u003cdeploy\u003e","device_ids":["dev-1","dev-2"],"source_network":"10.0.0.0/8",)j"
       R"j("server_id":"srv-a","principal":"deploy","approval_chain":[{"step":1,"signer_id":"admin-1",)j"
       R"j("signer_name":"Ann \u0026 Co"},{"step":2,"signer_id":"root-1","signer_name":""}],"ttl_seconds":600,)j"
       R"j("created_by":"admin-1","created_at":"2026-03-01T10:00:00.123456789+01:00","updated_at":"2026-03-02T11:30:05Z",)j"
       R"j("issuer_cert":"MIIB/w==","issuer_signature":"AQID"})j"},
      {"empty rule created", RuleCreatedEntry(EmptyRule()), "CREATE", "rule", "rule-2",
       R"j({"rule_id":"rule-2","name":"","device_ids":null,"source_network":"","server_id":"srv-b","principal":"x",)j"
       R"j("approval_chain":null,"ttl_seconds":0,"created_by":"","created_at":"0001-01-01T00:00:00Z",)j"
       R"j("updated_at":"0001-01-01T00:00:00Z"})j"},
      {"rule updated", RuleUpdatedEntry(IssuedRule()), "UPDATE", "rule", "rule-1",
       R"j({"rule_id":"rule-1","name":"ops \u003cdeploy\u003e","device_ids":["dev-1","dev-2"],"source_network":"10.0.0.0/8",)j"
       R"j("server_id":"srv-a","principal":"deploy","approval_chain":[{"step":1,"signer_id":"admin-1",)j"
       R"j("signer_name":"Ann \u0026 Co"},{"step":2,"signer_id":"root-1","signer_name":""}],"ttl_seconds":600,)j"
       R"j("created_by":"admin-1","created_at":"2026-03-01T10:00:00.123456789+01:00","updated_at":"2026-03-02T11:30:05Z",)j"
       R"j("issuer_cert":"MIIB/w==","issuer_signature":"AQID"})j"},
      {"rule deleted", RuleDeletedEntry("rule-1"), "DELETE", "rule", "rule-1", ""},
  };
  for (const Golden& c : cases) {
    // Names the row in each failure message, as the checks below sit on the same lines for all
    // rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.Action, c.action);
    EXPECT_EQ(c.entry.ResourceType, c.resource_type);
    EXPECT_EQ(c.entry.ResourceID, c.resource_id);
    // The byte-for-byte check. It also covers the rows whose payload is empty, so text added to a
    // rule's deletion would be caught.
    EXPECT_EQ(c.entry.Payload, c.payload);
    // Who acted is the lane's to fill.
    EXPECT_EQ(c.entry.ActorKeyID, "");
    // The role is checked apart from the key, so that a builder filling in just one of them still
    // fails.
    EXPECT_EQ(c.entry.ActorRole, "");
    EXPECT_TRUE(c.entry.Signatures.empty());
  }
}

}  // namespace
}  // namespace kovrin::core::admin
