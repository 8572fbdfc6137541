// The admin analytics in process, on the fake clock: parameter clamps, the
// summary's counts, timeline buckets, the risk checks with their thresholds
// and order, and the top lists.
#include "api/common/operator_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Seeds a ledger, held requests, signers, devices and rules, then reads the analytics routes back
// as an admin and compares the JSON. Entry() writes the ledger and engine_.Put() adds a held
// request whose state can decide the outcome of entries with the same id. Tests set the clock back
// with At() before writing entries and return it before querying, because the windows are measured
// from the clock at the time of the request. This base time is 10:30 UTC, off the hour, so
// rounding to buckets is visible.
const Time kNoon = Time::FromCivil(2026, 3, 10, 10, 30, 0);

class AnalyticsTest : public OperatorTest {
 protected:
  // The base SetUp() runs first because the clock and the signer store are used straight after it.
  // These two signers are in each test and count in the expected totals, such as the two approved
  // signers without a certificate.
  void SetUp() override {
    OperatorTest::SetUp();
    At(kNoon);
    AddSigner("admin-1", admin_, "admin");
    AddSigner("user-1", user_, "user");
  }
  json::Value Get(const std::string& target) {
    Response r = Call("GET", target, "admin-1", admin_);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The target and body are printed because the caller's own failure would not show
    // them.
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return Body(r);
  }
  // Alerts of one type.
  std::vector<json::Value> Alerts(const std::string& type) {
    std::vector<json::Value> out;
    const json::Value body = Get("/v1/analytics/risk-alerts");
    for (const auto& a : body["alerts"]) {
      if (a["type"] == type) out.push_back(a);
    }
    return out;
  }
  // Sets an absolute time, so it can move the clock backwards as well as forwards.
  void At(Time t) { clock_.Set(t); }

  PeerKey admin_ = PeerKey::Ed25519(41);
  PeerKey user_ = PeerKey::Ed25519(42);
};

TEST_F(AnalyticsTest, EveryRouteNeedsAnAdmin) {
  for (const char* path : {"/v1/analytics/summary", "/v1/analytics/approval-timeline", "/v1/analytics/risk-alerts",
                           "/v1/analytics/top-access"}) {
    // Sent without a signer, to separate the 401 for no identity from the 403 that the signed
    // non-admin gets below.
    Request anon = MakeRequest("GET", path);
    Response a = Serve(anon);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(Body(a)["error"], "authentication required");
    Response u = Call("GET", path, "user-1", user_);
    EXPECT_EQ(u.status, 403) << path;
    EXPECT_EQ(Body(u)["error"], "admin role required");
  }
}

TEST_F(AnalyticsTest, HoursAndLimitFallBackToTheirDefaults) {
  // A value out of range is replaced by the default, not moved to the nearest bound: 721 gives 24,
  // not 720.
  for (const char* hours : {"0", "721", "-5", "abc", ""}) {
    EXPECT_EQ(Get(std::string("/v1/analytics/summary?hours=") + hours)["period_hours"], 24) << hours;
  }
  EXPECT_EQ(Get("/v1/analytics/summary?hours=720")["period_hours"], 720);
  // %2B decodes to a plus sign, so the parser sees "+3" and accepts it. A bare plus in a query
  // would commonly be read as a space.
  EXPECT_EQ(Get("/v1/analytics/summary?hours=%2B3")["period_hours"], 3);

  // Twelve requesters with one request each: more than the default of 10 and fewer than the
  // maximum of 50, so the two give different row counts. The entries carry no target host and no
  // signatures, so the other lists must be empty arrays.
  for (int i = 0; i < 12; ++i) Entry("CREATE", "session", "r" + std::to_string(i), "", "dev-" + std::to_string(i));
  struct Case {
    const char* limit;
    size_t rows;
  };
  for (const Case& c : {Case{"51", 10}, Case{"0", 10}, Case{"x", 10}, Case{"50", 12}, Case{"3", 3}}) {
    json::Value b = Get(std::string("/v1/analytics/top-access?limit=") + c.limit);
    EXPECT_EQ(b["top_requesters"].size(), c.rows) << c.limit;
    EXPECT_EQ(b["top_targets"], json::Value::array());
    EXPECT_EQ(b["top_approvers"], json::Value::array());
  }
}

TEST_F(AnalyticsTest, SummaryCountsOutcomesOfTheWindowAndEveryRole) {
  // Thirty hours back is outside the default window of 24, so this request is missing from the
  // approvals but still counts in ledger_entries.
  At(kNoon.Add(Duration::Hours(-30)));
  Entry("CREATE", "session", "too-old");
  At(kNoon.Add(Duration::Hours(-2)));
  Entry("CREATE", "session", "pending");
  engine_.Put(Held("pending", "pending"));
  // The engine holds no request under this id and no later entry reports a denial or error, so it
  // counts as approved. The next two are also not held, and their UPDATE entries decide: a deny
  // makes one denied, an error makes the other failed.
  Entry("CREATE", "session", "gone-signed");
  Entry("CREATE", "session", "gone-denied");
  Entry("UPDATE", "approval", "gone-denied", R"({"decision":"deny","step":1})", "admin-1");
  Entry("CREATE", "session", "gone-failed");
  Entry("UPDATE", "session", "gone-failed", R"({"error":"CA error: offline"})", "ca");
  Entry("CREATE", "session", "held-expired");
  // A held request that expired is counted under failed, which brings that number to 2.
  engine_.Put(Held("held-expired", "expired"));
  // An update of a session that has no CREATE entry is not a request, so the total stays at 5.
  Entry("UPDATE", "session", "diag-1", R"({"report":"ok"})", "admin-1");
  At(kNoon);
  const PeerKey k = PeerKey::Ed25519(43);
  const PeerKey k2 = PeerKey::Ed25519(48);
  AddSigner("odd-1", k, "auditor", false);
  AddSigner("blank-1", k2, "", true);
  signers_.UpdateIfPresent("blank-1", nullptr, [](core::signer::SignerRecord& r) {
    r.IdentityCert = {1, 2};
    r.Role = "";
  });
  const PeerKey d = PeerKey::Ed25519(44);
  AddDevice("dev-a", d, true);
  AddDevice("dev-b", d, false);
  auto rule = std::make_shared<core::access::ConditionAccessRule>();
  rule->ID = "r-any";
  // The wildcard stands beside a named device, and the rule must still be counted as a wildcard
  // one.
  rule->DeviceIDs = {"dev-a", "*"};
  engine_.AddRule(rule);
  ca_.connected = true;

  json::Value b = Get("/v1/analytics/summary");
  EXPECT_EQ(b["approvals"],
            json::Parse(R"({"total":5,"approved":1,"denied":1,"failed":2,"pending":1})").value());
  // no_cert counts pending signers too: admin-1, user-1 and odd-1. Roles without signers appear at
  // zero, while a role outside the usual ones, such as auditor, gets its own key.
  EXPECT_EQ(b["signers"], json::Parse(R"({"total":4,"approved":3,"pending":1,"no_cert":3,
      "by_role":{"root":0,"super_admin":0,"admin":1,"user":1,"auditor":1,"":1}})")
                              .value());
  EXPECT_EQ(b["devices"], json::Parse(R"({"total":2,"approved":1,"pending":1})").value());
  EXPECT_EQ(b["servers"], json::Parse(R"({"total":0,"groups":0})").value());
  EXPECT_EQ(b["rules"], json::Parse(R"({"total":1,"wildcard_device":1})").value());
  // Nine is the whole ledger: one old entry and eight from two hours ago. The entry outside the
  // window and the updates are included.
  EXPECT_EQ(b["system"], json::Parse(R"({"ca_connected":true,"ledger_entries":9,"freeze_state":"unfrozen"})").value());
  // Keys sorted at every level.
  const std::string text = Call("GET", "/v1/analytics/summary", "admin-1", admin_).body;
  // The raw text is searched because comparing parsed values ignores key order: the expected
  // objects above start with "total" and still match.
  EXPECT_LT(text.find("\"approvals\""), text.find("\"devices\""));
  EXPECT_LT(text.find("\"\":1"), text.find("\"admin\":1"));
}

TEST_F(AnalyticsTest, TimelineBucketsAreFloorAlignedAndGapFree) {
  At(kNoon.Add(Duration::Minutes(-75)));  // 09:15
  Entry("CREATE", "session", "signed-1");
  At(kNoon.Add(Duration::Minutes(-25)));  // 10:05
  Entry("CREATE", "session", "denied-1");
  engine_.Put(Held("denied-1", "denied"));
  // A pending request adds to its bucket's total but to none of the three outcomes, so the 10:00
  // bucket has total 2 with one denied.
  Entry("UPDATE", "session", "still-pending");
  engine_.Put(Held("still-pending", "pending"));
  At(kNoon);

  json::Value b = Get("/v1/analytics/approval-timeline?hours=2");
  // Two hours before 10:30 is 08:30, which rounds down to 08:00. That gives three buckets, and the
  // empty one at 08:00 is still listed.
  EXPECT_EQ(b["buckets"], json::Parse(R"([
      {"time":"2026-03-10T08:00:00Z","approved":0,"denied":0,"failed":0,"total":0},
      {"time":"2026-03-10T09:00:00Z","approved":1,"denied":0,"failed":0,"total":1},
      {"time":"2026-03-10T10:00:00Z","approved":0,"denied":1,"failed":0,"total":2}])")
                              .value());
  const std::string text = Call("GET", "/v1/analytics/approval-timeline?hours=2", "admin-1", admin_).body;
  EXPECT_LT(text.find("\"time\""), text.find("\"approved\""));

  At(Time::FromCivil(2026, 3, 10, 10, 0, 0));  // on a boundary: the window starts on one too
  // From 10:00 the window covers 08:00 up to 10:00. The buckets are 08:00 and 09:00, and none is
  // opened for the hour that is just starting.
  EXPECT_EQ(Get("/v1/analytics/approval-timeline?hours=2")["buckets"].size(), 2u);
  json::Value minutes = Get("/v1/analytics/approval-timeline?hours=1&bucket=minute")["buckets"];
  ASSERT_EQ(minutes.size(), 60u);
  EXPECT_EQ(minutes[0]["time"], "2026-03-10T09:00:00Z");
  // Minute buckets start at 09:00, so index 15 is 09:15, the time of signed-1.
  EXPECT_EQ(minutes[15]["total"], 1);
  At(kNoon);
  json::Value days = Get("/v1/analytics/approval-timeline?hours=48&bucket=day")["buckets"];
  // Forty-eight hours back is 10:30 on 8 March, which rounds down to midnight and touches three
  // dates. The last holds all three entries.
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0]["time"], "2026-03-08T00:00:00Z");
  EXPECT_EQ(days[2]["total"], 3);
  // An unknown bucket name falls back to hours: 07:30 rounds down to 07:00, giving 07:00, 08:00,
  // 09:00 and 10:00.
  EXPECT_EQ(Get("/v1/analytics/approval-timeline?hours=3&bucket=week")["buckets"].size(), 4u);
}

TEST_F(AnalyticsTest, RiskChecksComeInTheirOrder) {
  At(kNoon);
  auto plain = std::make_shared<core::access::ConditionAccessRule>();
  plain->ID = "r-plain";
  plain->Name = "plain";
  plain->DeviceIDs = {"dev-a"};
  auto any = std::make_shared<core::access::ConditionAccessRule>();
  any->ID = "r-any";
  any->Name = "anyone";
  any->DeviceIDs = {"*"};
  // The rule without a wildcard is added first, so the alert for r-any also shows that r-plain was
  // passed over.
  engine_.AddRule(plain);
  engine_.AddRule(any);
  json::Value alerts = Get("/v1/analytics/risk-alerts")["alerts"];
  // Checks for at least three because other alerts may follow. It is fatal so that the indexing
  // below stays inside the array.
  ASSERT_GE(alerts.size(), 3u);
  EXPECT_EQ(alerts[0], json::Parse(R"({"level":"critical","type":"ca_disconnected",
      "message":"CA Service is disconnected — certificate signing unavailable"})")
                           .value());
  // The raw string needs the delimiter j: the message contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(alerts[1], json::Parse(R"j({"level":"high","type":"wildcard_rule",
      "message":"Rule 'anyone' allows any device (wildcard)","id":"r-any"})j")
                           .value());
  EXPECT_EQ(alerts[2]["type"], "no_identity_cert");
  EXPECT_EQ(alerts[2]["message"], "2 approved signer(s) have no PKI identity cert");
  const std::string text = Call("GET", "/v1/analytics/risk-alerts", "admin-1", admin_).body;
  EXPECT_LT(text.find("\"level\""), text.find("\"type\""));
  ca_.connected = true;
  // Once the CA is connected its alert disappears and the wildcard alert moves up to the first
  // place.
  EXPECT_EQ(Get("/v1/analytics/risk-alerts")["alerts"][0]["type"], "wildcard_rule");
}

TEST_F(AnalyticsTest, DenialSpikeNeedsFiveDeniedEntriesOfHeldRequestsInTheHour) {
  // Sixty-one minutes is just outside the hour. If this entry counted, the four below would
  // already make a spike.
  At(kNoon.Add(Duration::Minutes(-61)));
  Entry("CREATE", "session", "d-old");
  engine_.Put(Held("d-old", "denied"));
  At(kNoon.Add(Duration::Minutes(-30)));
  for (int i = 0; i < 4; ++i) {
    Entry("CREATE", "session", "d" + std::to_string(i));
    engine_.Put(Held("d" + std::to_string(i), "denied"));
  }
  // A request the engine let go counts for nothing here.
  Entry("CREATE", "session", "gone");
  Entry("UPDATE", "approval", "gone", R"({"decision":"deny","step":1})", "admin-1");
  At(kNoon);
  EXPECT_TRUE(Alerts("denial_spike").empty());
  // The second entry of one denied request counts again.
  At(kNoon.Add(Duration::Minutes(-1)));
  Entry("UPDATE", "session", "d0", R"({"status":"denied"})", "system");
  At(kNoon);
  // The fifth denial comes from d0, which now has two entries, while d1, d2 and d3 have one each.
  // The threshold therefore counts ledger entries, not distinct requests.
  auto spike = Alerts("denial_spike");
  ASSERT_EQ(spike.size(), 1u);
  EXPECT_EQ(spike[0], json::Parse(R"({"level":"high","type":"denial_spike","message":"5 denials in the last hour"})")
                          .value());
}

TEST_F(AnalyticsTest, InactivityStartsOneSecondPastSevenDays) {
  At(kNoon);
  const PeerKey d = PeerKey::Ed25519(45);
  // Seven days before the base time, to the second. A record last seen exactly then is still
  // active, and one second earlier makes it inactive.
  const Time cut = kNoon.Add(Duration::Hours(-24 * 7));
  AddDevice("dev-at", d);
  AddDevice("dev-past", d);
  AddSigner("phone-past", d, "admin");
  devices_.UpdateIfPresent("dev-at", nullptr, [&](core::device::EnrolledDevice& r) {
    r.Name = "at the cut";
    r.LastSeen = cut;
  });
  devices_.UpdateIfPresent("dev-past", nullptr, [&](core::device::EnrolledDevice& r) {
    r.Name = "past it";
    r.LastSeen = cut.Add(Duration::Seconds(-1));
  });
  signers_.UpdateIfPresent("phone-past", nullptr, [&](core::signer::SignerRecord& r) {
    r.Name = "Old Phone";
    r.LastSeen = cut.Add(Duration::Seconds(-1));
  });
  // Puts admin-1 exactly on the cut, so the signer check is tested on both sides of its limit as
  // the device check is.
  signers_.UpdateIfPresent("admin-1", nullptr, [&](core::signer::SignerRecord& r) { r.LastSeen = cut; });
  auto devs = Alerts("inactive_device");
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0], json::Parse(R"({"level":"low","type":"inactive_device",
      "message":"Device 'past it' not seen in 7+ days","id":"dev-past"})")
                         .value());
  auto phones = Alerts("inactive_signer");
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0]["id"], "phone-past");
  EXPECT_EQ(phones[0]["message"], "Signer 'Old Phone' not seen in 7+ days");
}

TEST_F(AnalyticsTest, StalePendingSignersAndDevices) {
  At(kNoon);
  const PeerKey k = PeerKey::Ed25519(46);
  AddSigner("fresh", k, "admin", false);
  AddSigner("half", k, "admin", false);
  AddSigner("lapsed", k, "admin", false);
  signers_.UpdateIfPresent("half", nullptr, [&](core::signer::SignerRecord& r) {
    r.Name = "Half";
    // Thirteen hours back is 21:30 on 9 March. The message gives the lapse 24 hours after
    // registration, at 21:30 on 10 March, so this one is stale but can still be approved.
    r.RegisteredAt = kNoon.Add(Duration::Hours(-13));
  });
  signers_.UpdateIfPresent("lapsed", nullptr, [&](core::signer::SignerRecord& r) {
    r.Name = "Gone";
    // Twenty-five hours is past the 24-hour lapse, so this signer gets the other message, telling
    // it to register again.
    r.RegisteredAt = kNoon.Add(Duration::Hours(-25));
  });
  AddDevice("dev-new", k, false);
  AddDevice("dev-stale", k, false);
  devices_.UpdateIfPresent("dev-stale", nullptr, [&](core::device::EnrolledDevice& r) {
    r.Name = "stale box";
    // One second more than 24 hours, just enough for the alert. dev-new shows that a recent
    // pending device is not reported.
    r.EnrolledAt = kNoon.Add(Duration::Hours(-24)).Add(Duration::Seconds(-1));
  });
  auto signers = Alerts("stale_pending_signer");
  ASSERT_EQ(signers.size(), 2u);
  // In registration order.
  EXPECT_EQ(signers[0]["id"], "lapsed");
  EXPECT_EQ(signers[0]["message"], "Signer 'Gone' registration expired — it must register again to be approvable");
  // "half" was added before "lapsed" but registered later, so the list follows RegisteredAt and
  // not the order of adding.
  EXPECT_EQ(signers[1]["id"], "half");
  EXPECT_EQ(signers[1]["message"], "Signer 'Half' pending approval — request lapses 2026-03-10T21:30:00Z");
  auto devices = Alerts("stale_pending_device");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["message"], "Device 'stale box' pending approval for 24+ hours");
}

TEST_F(AnalyticsTest, TopListsAreSortedHighestFirst) {
  At(kNoon.Add(Duration::Hours(-1)));
  const PeerKey k = PeerKey::Ed25519(47);
  AddDevice("dev-a", k);
  devices_.UpdateIfPresent("dev-a", nullptr, [](core::device::EnrolledDevice& r) { r.Name = "Laptop A"; });
  signers_.UpdateIfPresent("admin-1", nullptr, [](core::signer::SignerRecord& r) { r.Name = "Ann Admin"; });
  // The signatures take their time from the clock while it is still an hour back, so they match
  // the entries they belong to.
  const core::ledger::Signature by_admin{"admin-1", "admin", {}, clock_.Now()};
  const core::ledger::Signature by_stranger{"nobody", "admin", {}, clock_.Now()};
  const core::ledger::Signature self{"dev-b", "device", {}, clock_.Now()};
  Entry("CREATE", "session", "a1", R"({"target_host":"db1"})", "dev-a", {by_admin});
  Entry("CREATE", "session", "b1", R"({"target_host":"db1"})", "dev-b", {self, by_admin});
  Entry("CREATE", "session", "b2", R"({"target_host":"web"})", "dev-b", {by_stranger});
  Entry("CREATE", "session", "b3", R"({"target_host":"db1"})", "dev-b");
  engine_.Put(Held("b3", "denied"));
  At(kNoon);
  json::Value b = Get("/v1/analytics/top-access");
  // b1 and b2 count as approved and the held b3 as denied, which gives dev-b 3, 2 and 1. It has no
  // device record, so its id stands in for the name.
  EXPECT_EQ(b["top_requesters"], json::Parse(R"([
      {"device_id":"dev-b","name":"dev-b","request_count":3,"approved":2,"denied":1},
      {"device_id":"dev-a","name":"Laptop A","request_count":1,"approved":1,"denied":0}])")
                                     .value());
  // db1 is named by a1, b1 and b3, so a denied request still counts as an access. Two different
  // devices made those three.
  EXPECT_EQ(b["top_targets"], json::Parse(R"([
      {"hostname":"db1","access_count":3,"unique_devices":2},
      {"hostname":"web","access_count":1,"unique_devices":1}])")
                                  .value());
  // admin-1 signed a1 and b1. The device's own signature on b1 earns no row, and a signer without
  // a record is listed under its id.
  EXPECT_EQ(b["top_approvers"], json::Parse(R"([
      {"signer_id":"admin-1","name":"Ann Admin","approval_count":2,"denial_count":0},
      {"signer_id":"nobody","name":"nobody","approval_count":1,"denial_count":0}])")
                                    .value());
}

}  // namespace
}  // namespace kovrin::api::testing_families
