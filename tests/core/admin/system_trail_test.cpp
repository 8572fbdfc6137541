// Every entry of the system's admin trail against the bytes the gateway has
// always written for it (the ledger's chain covers them), texts chosen to
// reach every escape of the writer.
#include "core/admin/system_trail.h"

#include <gtest/gtest.h>

namespace kovrin::core::admin {
namespace {

// Parses test times from text so that the offset and the fraction are kept as written. The result
// is checked before it is dereferenced, so a mistyped literal is reported here and not as a wrong
// payload.
Time At(const char* text) {
  auto t = Time::ParseRFC3339(text);
  KOVRIN_CHECK(t.ok());
  return *t;
}

// Holds plain pointers, not copies, so the texts must outlive the call to ExpectEntry. The
// literals and table rows passed in below do.
struct Want {
  const char* action;
  const char* type;
  const char* id;
  const char* payload;
};

// Takes all four expected values in one go, so that a case cannot leave out the action or the
// resource by oversight.
void ExpectEntry(const ledger::NewEntryParams& p, const Want& w) {
  EXPECT_EQ(p.Action, w.action);
  EXPECT_EQ(p.ResourceType, w.type);
  EXPECT_EQ(p.ResourceID, w.id);
  EXPECT_EQ(p.Payload, w.payload);
  // The one who makes the change fills these.
  EXPECT_EQ(p.ActorKeyID, "");
  EXPECT_EQ(p.ActorRole, "");
  EXPECT_TRUE(p.Signatures.empty());
}

// Both actions share one payload format and one fixed resource, so each reason is run through both
// builders. An empty reason is still written, as "".
TEST(SystemTrail, FreezeAndUnfreeze) {
  const struct {
    const char* reason;
    const char* payload;
  } cases[] = {
      {"", R"({"reason":""})"},
      {"incident <7> & co", R"({"reason":"incident \u003c7\u003e \u0026 co"})"},
      {"drill \"now\" \\ back\x01slash\n", R"({"reason":"drill \"now\" \\ back\u0001slash\n"})"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "{\"reason\":\"caf\xC3\xA9 \\u2028\"}"},
      {"bad \xff byte", R"({"reason":"bad \ufffd byte"})"},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the expected payload identifies the failing one.
    SCOPED_TRACE(c.payload);
    ExpectEntry(FreezeEntry({c.reason}), {"FREEZE", "system", "system", c.payload});
    ExpectEntry(UnfreezeEntry({c.reason}), {"UNFREEZE", "system", "system", c.payload});
  }
}

// Two times are in play: the one passed beside the report makes the resource id, and the one
// inside the report becomes the timestamp. They differ here so that a mix-up would show.
TEST(SystemTrail, TestReport) {
  // In Unix nanoseconds this is 1772359200 seconds followed by 123456789, which gives the id
  // diag-1772359200123456789 expected in each case below.
  const Time at = At("2026-03-01T10:00:00.123456789Z");
  // The summary is listed as passed, failed, total, but the map sorts its keys, so the payload has
  // failed first.
  TestReport full{"ios 3.1", "line 1\n<b>\"x\"",
                  std::map<std::string, int64_t>{{"passed", 7}, {"failed", 1}, {"total", 8}},
                  At("2026-01-01T00:00:00.5Z")};
  ExpectEntry(
      TestReportEntry(full, at),
      {"UPDATE", "session", "diag-1772359200123456789",
       R"({"client":"ios 3.1","report":"line 1\n\u003cb\u003e\"x\"","summary":{"failed":1,"passed":7,"total":8},)"
       R"("timestamp":"2026-01-01T00:00:00.5Z"})"});
  // A missing summary is null and an unset time is the zero time; neither key is left out.
  ExpectEntry(TestReportEntry({"", "x", std::nullopt, Time()}, at),
              {"UPDATE", "session", "diag-1772359200123456789",
               R"({"client":"","report":"x","summary":null,"timestamp":"0001-01-01T00:00:00Z"})"});
  // The reporter's own time, in its own offset; an empty summary stays one.
  ExpectEntry(TestReportEntry({"c", "x", std::map<std::string, int64_t>{}, At("2026-01-01T02:00:00+02:00")}, at),
              {"UPDATE", "session", "diag-1772359200123456789",
               R"({"client":"c","report":"x","summary":{},"timestamp":"2026-01-01T02:00:00+02:00"})"});
}

// The resource id is client_policy/ followed by the component, so each component has its own
// resource. The deadline keeps its half second as .5, with no trailing zeros.
TEST(SystemTrail, ClientPolicy) {
  device::ClientPolicy p;
  p.Component = "zor-cli";
  p.MinVersion = "2.0.0";
  p.Deadline = At("2026-03-05T10:00:00.5Z");
  p.Reason = "CVE <x>";
  p.SetBy = "root-1";
  p.SetAt = At("2026-03-01T10:00:00Z");
  ExpectEntry(ClientPolicySetEntry(p),
              {"UPDATE", "system", "client_policy/zor-cli",
               R"({"component":"zor-cli","min_version":"2.0.0","deadline":"2026-03-05T10:00:00.5Z",)"
               R"("reason":"CVE \u003cx\u003e","set_by":"root-1","set_at":"2026-03-01T10:00:00Z"})"});
  // An empty reason drops the key altogether here, unlike in a freeze entry. The other values
  // carry over from the first case, so the missing key and the new component are the only
  // differences.
  p.Reason.clear();
  p.Component = "zor-client";
  ExpectEntry(ClientPolicySetEntry(p),
              {"UPDATE", "system", "client_policy/zor-client",
               R"({"component":"zor-client","min_version":"2.0.0","deadline":"2026-03-05T10:00:00.5Z",)"
               R"("set_by":"root-1","set_at":"2026-03-01T10:00:00Z"})"});
  // Clearing takes the component alone, and the payload holds nothing of the policy that was in
  // force.
  ExpectEntry(ClientPolicyClearedEntry("zor-client"),
              {"DELETE", "system", "client_policy/zor-client", R"({"component":"zor-client"})"});
}

// One builder serves both a new and a changed channel. The target ends in U+2026, which passes
// through as raw bytes; of the non-ASCII characters tried here, U+2028 in the freeze cases is the
// one that gets escaped. These payloads are ordinary literals because a raw string would not turn
// \xE2 into a byte.
TEST(SystemTrail, Channels) {
  ChannelSaved c{"nc_1b9d6bcd-bbf", true, false, "webhook", "Ops & <Co>", "https://hooks.example.com/\xE2\x80\xA6"};
  ExpectEntry(ChannelSavedEntry(c), {"CREATE", "notify_channel", "nc_1b9d6bcd-bbf",
                                     "{\"channel_id\":\"nc_1b9d6bcd-bbf\",\"created\":true,\"enabled\":false,"
                                     "\"kind\":\"webhook\",\"name\":\"Ops \\u0026 \\u003cCo\\u003e\","
                                     "\"target\":\"https://hooks.example.com/\xE2\x80\xA6\"}"});
  // The Created flag selects the action, CREATE when true and UPDATE when false, and is also
  // written to the payload. Enabled is flipped along with it, so both booleans are seen in both
  // states.
  c.Created = false;
  c.Enabled = true;
  ExpectEntry(ChannelSavedEntry(c), {"UPDATE", "notify_channel", "nc_1b9d6bcd-bbf",
                                     "{\"channel_id\":\"nc_1b9d6bcd-bbf\",\"created\":false,\"enabled\":true,"
                                     "\"kind\":\"webhook\",\"name\":\"Ops \\u0026 \\u003cCo\\u003e\","
                                     "\"target\":\"https://hooks.example.com/\xE2\x80\xA6\"}"});
  // A deletion records kind, name and target, but neither created nor enabled.
  ExpectEntry(ChannelDeletedEntry({"ch-x", "slack", "Ops", "slack:https://old.example.com/\xE2\x80\xA6"}),
              {"DELETE", "notify_channel", "ch-x",
               "{\"channel_id\":\"ch-x\",\"kind\":\"slack\",\"name\":\"Ops\","
               "\"target\":\"slack:https://old.example.com/\xE2\x80\xA6\"}"});
}

// The resource is the address and not the grant's id, which appears in the payload only.
TEST(SystemTrail, NetworkGrants) {
  // The expiry is text and is copied as given. The hook's output is copied whole, its bars
  // unescaped; its 1772361900 is the same instant as 10:45:00Z. The last member is the optional
  // error, unset here, so the first payload has no error key.
  NetworkGrant g{"gr_00000000",
                 "203.0.113.7/32",
                 "2026-03-01T10:45:00Z",
                 "vendor \xC3\xA9",
                 "allow|203.0.113.7/32|gr_00000000|1772361900|super-1|",
                 std::nullopt};
  ExpectEntry(
      NetworkGrantEntry(g),
      {"CREATE", "network", "203.0.113.7/32",
       "{\"address\":\"203.0.113.7/32\",\"expires_at\":\"2026-03-01T10:45:00Z\",\"grant_id\":\"gr_00000000\","
       "\"hook_output\":\"allow|203.0.113.7/32|gr_00000000|1772361900|super-1|\",\"reason\":\"vendor \xC3\xA9\"}"});
  // The hook's failure sits in byte order, between the address and the expiry.
  g.Error = "network access hook failed: exit status 3";
  ExpectEntry(
      NetworkGrantEntry(g),
      {"CREATE", "network", "203.0.113.7/32",
       "{\"address\":\"203.0.113.7/32\",\"error\":\"network access hook failed: exit status 3\","
       "\"expires_at\":\"2026-03-01T10:45:00Z\",\"grant_id\":\"gr_00000000\","
       "\"hook_output\":\"allow|203.0.113.7/32|gr_00000000|1772361900|super-1|\",\"reason\":\"vendor \xC3\xA9\"}"});
  g.Error = "";  // a failure without words is still a failure
  // Guards the difference between an unset error and an empty one: testing the text for emptiness
  // instead of the optional for a value would lose this key.
  EXPECT_NE(NetworkGrantEntry(g).Payload.find(R"("error":"",)"), std::string::npos);

  // An unknown grant id and an empty reason stay in the payload as "", so only the error key is
  // optional.
  NetworkRevoke r{"", "2001:db8::7/128", "", "revoke|x", std::nullopt};
  ExpectEntry(NetworkRevokeEntry(r),
              {"DELETE", "network", "2001:db8::7/128",
               R"({"address":"2001:db8::7/128","grant_id":"","hook_output":"revoke|x","reason":""})"});
  // A revocation has no expiry, so the error falls between the address and grant_id.
  r.Error = "network access hook failed: time-out";
  ExpectEntry(NetworkRevokeEntry(r),
              {"DELETE", "network", "2001:db8::7/128",
               R"({"address":"2001:db8::7/128","error":"network access hook failed: time-out","grant_id":"",)"
               R"("hook_output":"revoke|x","reason":""})"});
}

// The resource id is the constant push_relay, so the customer can be told from the payload alone.
// Leaving records the customer without the public URL.
TEST(SystemTrail, Relay) {
  ExpectEntry(RelayEnrolledEntry("acme", "https://gw.example.com"),
              {"CREATE", "system", "push_relay", R"({"customer_id":"acme","public_url":"https://gw.example.com"})"});
  ExpectEntry(RelayLeftEntry("acme"), {"DELETE", "system", "push_relay", R"({"customer_id":"acme"})"});
}

}  // namespace
}  // namespace kovrin::core::admin
