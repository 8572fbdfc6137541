// The operator's freeze switches and diagnostic reports in process, on the
// system's admin changes over real units (SQLite) whose ledger the admin
// logs read.
#include <memory>

#include "admin/lane.h"
#include "admin/system.h"
#include "api/common/operator_fixture.h"
#include "base/local_writes.h"
#include "dbx/db.h"
#include "support/test_units.h"

namespace kovrin::api::testing_families {
namespace {

// Drives the freeze, unfreeze and test-report routes through the in-process API and checks that a
// change and its ledger entry stand or fall together. Requests reach admin::System, which works
// through the lane on units over a SQLite file, and the API's audit reads go to those same units'
// ledger. Tests arm one fault on the units, send the change, then look at the freeze state and the
// ledger. Units and lane must exist before the API is built on them.
class FreezeRoutesTest : public OperatorViewsTest {
 protected:
  // Works from the bottom up: database, units, lane, then the base fixture. extra_deps
  // dereferences lane_, so the lane is made before the base SetUp runs, and the audit override is
  // set before it as well. A failed ASSERT returns early and leaves the later members null.
  void SetUp() override {
    auto db = dbx::Open("sqlite", dir_.Sub("operator.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units.ok()) << units.error().message();
    units_ = std::move(*units);
    lane_ = std::make_unique<admin::Lane>(*units_, writes_);
    audit_override_ = &units_->ledger();
    OperatorViewsTest::SetUp();
  }
  // The system's changes on the freeze state the API is built on.
  void extra_deps(Deps& d) override {
    OperatorViewsTest::extra_deps(d);
    // A new System is made on each call, bound to the freeze state that d holds at that moment.
    // This lets a test swap the freeze state and build again. d.freeze must not be null here, and
    // system_ must outlive the API, which gets a bare pointer.
    system_ = std::make_unique<admin::System>(
        admin::System::Deps{.lane = *lane_, .freeze = *d.freeze, .clock = clock_, .new_id = [] { return "id"; }});
    d.system = system_.get();
  }
  // The ledger's entries, in sequence order.
  std::vector<core::ledger::LedgerEntry> Entries() {
    std::vector<core::ledger::LedgerEntry> out;
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok());
    // Sequence numbers are taken to run from 1 to the count without gaps; a gap stops the test at
    // the check. An empty ledger gives an empty vector.
    for (int64_t seq = 1; seq <= *n; ++seq) {
      auto e = units_->ledger().GetBySequence(seq);
      KOVRIN_CHECK(e.ok() && e->has_value());
      out.push_back(**e);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the system goes before the lane it refers to, the
  // lane before the units, and the database before the directory holding its file.
  kovrin::testing::TempDir dir_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  base::LocalWrites writes_;
  std::unique_ptr<admin::Lane> lane_;
  std::unique_ptr<admin::System> system_;
};

TEST_F(FreezeRoutesTest, FreezeRoadWithItsEntriesAndRefusals) {
  Response admin_freeze = Post("/v1/admin/freeze", "admin-1", "{}");
  EXPECT_EQ(admin_freeze.status, 403);
  EXPECT_EQ(Body(admin_freeze)["error"], "only super_admin can freeze the system");

  // Holds a quote, a backslash, a control byte and a newline, which JSON must escape. The hex
  // escape ends at the s, which is no hex digit, so it yields a single byte of value 1.
  const std::string reason = "drill \"now\" \\ back\x01slash\n";
  json::Writer w;
  w.BeginObject();
  w.Field("reason", reason);
  w.EndObject();
  Response frozen = Post("/v1/admin/freeze", "super-1", w.Take());
  ASSERT_EQ(frozen.status, 200);
  EXPECT_EQ(Body(frozen), json::Parse(R"({"status":"frozen"})").value());
  EXPECT_TRUE(freeze_.IsFrozen());

  Request health = MakeRequest("GET", "/v1/health");
  EXPECT_EQ(Body(Serve(health))["status"], "soft_freeze");

  // The plain admin's refusal names the kind of freeze, so this request has to come while the
  // system is frozen.
  Response admin_unfreeze = Post("/v1/admin/unfreeze", "admin-1", "{}");
  EXPECT_EQ(admin_unfreeze.status, 403);
  EXPECT_EQ(Body(admin_unfreeze)["error"], "admin cannot unfreeze soft freeze");
  // Without its entry the switch is not thrown: the system stays frozen.
  units_->FailNextEntry();
  Response refused = Post("/v1/admin/unfreeze", "super-1", "{}");
  ASSERT_EQ(refused.status, 500);
  EXPECT_EQ(Body(refused)["error"], "the change was not made: it could not be recorded");
  EXPECT_TRUE(freeze_.IsFrozen());
  // This fault strikes at the commit instead of at the entry, and the caller must see the same
  // answer and the same frozen state.
  units_->FailNextCommit();
  Response lost = Post("/v1/admin/unfreeze", "super-1", "{}");
  ASSERT_EQ(lost.status, 500);
  EXPECT_EQ(Body(lost)["error"], "the change was not made: it could not be recorded");
  EXPECT_TRUE(freeze_.IsFrozen());
  // One entry, from the freeze that succeeded; the refused and failed requests added none.
  ASSERT_EQ(Entries().size(), 1u);
  // A body that does not decode leaves the reason empty.
  Response thawed = Post("/v1/admin/unfreeze", "super-1", "not json");
  ASSERT_EQ(thawed.status, 200);
  EXPECT_EQ(Body(thawed), json::Parse(R"({"status":"unfrozen"})").value());
  EXPECT_FALSE(freeze_.IsFrozen());
  Response again = Post("/v1/admin/unfreeze", "super-1", "{}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again)["error"], "system is not frozen");
  // The same rule in the other direction: a freeze that cannot be recorded leaves the system
  // running.
  units_->FailNextEntry();
  Response unrecorded = Post("/v1/admin/freeze", "super-1", "{}");
  ASSERT_EQ(unrecorded.status, 500);
  EXPECT_EQ(Body(unrecorded)["error"], "the change was not made: it could not be recorded");
  EXPECT_FALSE(freeze_.IsFrozen());

  auto entries = Entries();
  // Eight switch requests have been sent by now, but just the successful freeze and the successful
  // unfreeze left entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "UNFREEZE");
  EXPECT_EQ(entries[1].Payload, R"({"reason":""})");
  const auto& e = entries[0];
  EXPECT_EQ(e.Action, "FREEZE");
  EXPECT_EQ(e.ResourceType, "system");
  EXPECT_EQ(e.ResourceID, "system");
  EXPECT_EQ(e.ActorKeyID, "super-1");
  EXPECT_EQ(e.ActorRole, "super_admin");
  auto payload = json::Parse(e.Payload);
  ASSERT_TRUE(payload.ok()) << e.Payload;
  // Compared after parsing, so the test fixes the reason's bytes and not the way they are escaped
  // in the payload.
  EXPECT_EQ((*payload)["reason"], reason);
  ASSERT_EQ(e.Signatures.size(), 1u);
  EXPECT_EQ(e.Signatures[0].CertFingerprint, "super-1");
  EXPECT_EQ(e.Signatures[0].Role, "super_admin");
  // The entry names who acted and in which role, but carries no signature bytes.
  EXPECT_TRUE(e.Signatures[0].Sig.empty());

  // Both switches in the admin log.
  ASSERT_EQ(Post("/v1/admin/freeze", "super-1", "{}").status, 200);
  ASSERT_EQ(Post("/v1/admin/unfreeze", "super-1", R"({"reason":"done"})").status, 200);
  json::Value logs = Body(Get("/v1/admin/logs"));
  // Two earlier entries and these two make four. The log lists the newest first, so index 0 is the
  // unfreeze with reason "done".
  ASSERT_EQ(logs["entries"].size(), 4u);
  EXPECT_EQ(logs["entries"][0]["action"], "UNFREEZE");
  EXPECT_EQ(logs["entries"][0]["payload"], R"({"reason":"done"})");
  EXPECT_EQ(logs["entries"][1]["action"], "FREEZE");
}

TEST_F(FreezeRoutesTest, HardFreezeIsLiftedByRootOnly) {
  const PeerKey root = PeerKey::Ed25519(35);
  AddSigner("root-1", root, "root");
  HardFrozen hard;
  // The override has to be in place before Build, so that the rebuilt API and its System work on
  // the hard freeze.
  freeze_override_ = &hard;
  Build();
  Response r = Post("/v1/admin/unfreeze", "super-1", "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "super_admin cannot unfreeze hard freeze");
  EXPECT_EQ(Call("POST", "/v1/admin/unfreeze", "root-1", root, "{}").status, 200);
  // The super_admin's refusal left no entry, so root's unfreeze is the first.
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].Action, "UNFREEZE");
  EXPECT_EQ(Entries()[0].ActorKeyID, "root-1");
}

TEST_F(FreezeRoutesTest, TestReportsAreStoredBoundedAndLogged) {
  Request anon = MakeRequest("POST", "/v1/diagnostics/test-report", R"({"report":"x"})");
  EXPECT_EQ(Serve(anon).status, 401);
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  // One byte over the limit of 65536; further down a report of exactly 65536 bytes is accepted.
  const std::string big(65537, 'r');
  const Case cases[] = {
      {"{", 400, "invalid JSON body"},
      {R"({"report":"x","summary":{"passed":"many"}})", 400, "invalid JSON body"},
      {R"({"summary":{"passed":1}})", 400, "report is required"},
      {R"({"report":")" + big + R"("})", 400, "report too large (at most 65536 bytes)"},
  };
  for (const auto& c : cases) {
    Response r = Post("/v1/diagnostics/test-report", "user-1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Body(r)["error"], c.error);
  }
  // Refused bodies must leave no trace in the ledger, or the counts below would be off.
  EXPECT_TRUE(Entries().empty());
  // A report whose entry is not written is not stored.
  units_->FailNextEntry();
  Response refused = Post("/v1/diagnostics/test-report", "user-1", R"({"report":"x"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Body(refused)["error"], "the change was not made: it could not be recorded");
  EXPECT_TRUE(Entries().empty());

  const std::string limit_report(65536, 'r');
  Response ok = Post("/v1/diagnostics/test-report", "user-1",
                     R"({"report":")" + limit_report +
                         R"(","summary":{"passed":7,"failed":1,"total":8},"client":"ios 3.1","timestamp":"2026-01-01T00:00:00.5Z"})");
  ASSERT_EQ(ok.status, 200);
  // The summary comes back with the three counts that were sent; the absent "skipped" is not
  // filled in here, though the log line below shows it as 0.
  EXPECT_EQ(Body(ok), json::Parse(R"({"status":"stored","summary":{"failed":1,"passed":7,"total":8}})").value());
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Signatures.empty());
  EXPECT_EQ(entries[0].Action, "UPDATE");
  EXPECT_EQ(entries[0].ResourceType, "session");
  // The resource ID is built from the clock's nanoseconds. The test does not advance clock_ after
  // the request, so the same reading gives the same ID.
  EXPECT_EQ(entries[0].ResourceID, "diag-" + std::to_string(clock_.Now().UnixNano()));
  EXPECT_EQ(entries[0].ActorKeyID, "user-1");
  EXPECT_EQ(entries[0].ActorRole, "user");
  json::Value p = json::Parse(entries[0].Payload).value();
  EXPECT_EQ(p["client"], "ios 3.1");
  EXPECT_EQ(p["report"].get<std::string>().size(), 65536u);
  EXPECT_EQ(p["summary"]["passed"], 7);
  EXPECT_EQ(p["timestamp"], "2026-01-01T00:00:00.5Z");
  auto logged = sink_->Matching("diag_report");
  // The log line does not depend on the ledger write: one line for the refused report and one for
  // the stored report make two, while the four invalid bodies logged nothing.
  ASSERT_EQ(logged.size(), 2u);  // the refused one too
  json::Value line = json::Parse(logged[1]).value();
  EXPECT_EQ(line["component"], "diag");
  EXPECT_EQ(line["passed"], 7);
  EXPECT_EQ(line["skipped"], 0);
  EXPECT_EQ(line["total"], 8);

  // The report as the approval log shows it: the reporter's name, status UPDATE.
  json::Value logs = Body(Get("/v1/admin/approval-logs"));
  ASSERT_EQ(logs["logs"].size(), 1u);
  EXPECT_EQ(logs["logs"][0]["status"], "UPDATE");
  EXPECT_EQ(logs["logs"][0]["device_name"], "user-1");
}

}  // namespace
}  // namespace kovrin::api::testing_families
