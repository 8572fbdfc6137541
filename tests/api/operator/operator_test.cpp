// The operator's freeze switches and diagnostic reports in process.
#include "api/common/operator_fixture.h"

namespace kovrin::api::testing_families {
namespace {

TEST_F(OperatorViewsTest, FreezeRoadWithItsEntriesAndRefusals) {
  Response admin_freeze = Post("/v1/admin/freeze", "admin-1", "{}");
  EXPECT_EQ(admin_freeze.status, 403);
  EXPECT_EQ(Body(admin_freeze)["error"], "only super_admin can freeze the system");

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

  Response admin_unfreeze = Post("/v1/admin/unfreeze", "admin-1", "{}");
  EXPECT_EQ(admin_unfreeze.status, 403);
  EXPECT_EQ(Body(admin_unfreeze)["error"], "admin cannot unfreeze soft freeze");
  // A body that does not decode leaves the reason empty. Without its entry
  // the unfreeze is no success, though it stands.
  ledger_.FailAppends(Error("disk gone"));
  Response thawed = Post("/v1/admin/unfreeze", "super-1", "not json");
  ASSERT_EQ(thawed.status, 500);
  EXPECT_EQ(Body(thawed)["error"], "ledger append failed");
  EXPECT_FALSE(freeze_.IsFrozen());
  Response again = Post("/v1/admin/unfreeze", "super-1", "{}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again)["error"], "system is not frozen");

  auto entries = ledger_.Entries();
  ASSERT_EQ(entries.size(), 1u);  // the unfreeze entry failed
  const auto& e = entries[0];
  EXPECT_EQ(e.Action, "FREEZE");
  EXPECT_EQ(e.ResourceType, "system");
  EXPECT_EQ(e.ResourceID, "system");
  EXPECT_EQ(e.ActorKeyID, "super-1");
  EXPECT_EQ(e.ActorRole, "super_admin");
  auto payload = json::Parse(e.Payload);
  ASSERT_TRUE(payload.ok()) << e.Payload;
  EXPECT_EQ((*payload)["reason"], reason);
  ASSERT_EQ(e.Signatures.size(), 1u);
  EXPECT_EQ(e.Signatures[0].CertFingerprint, "super-1");
  EXPECT_EQ(e.Signatures[0].Role, "super_admin");
  EXPECT_TRUE(e.Signatures[0].Sig.empty());

  // Both switches in the admin log.
  ASSERT_EQ(Post("/v1/admin/freeze", "super-1", "{}").status, 200);
  ASSERT_EQ(Post("/v1/admin/unfreeze", "super-1", R"({"reason":"done"})").status, 200);
  json::Value logs = Body(Get("/v1/admin/logs"));
  ASSERT_EQ(logs["entries"].size(), 3u);
  EXPECT_EQ(logs["entries"][0]["action"], "UNFREEZE");
  EXPECT_EQ(logs["entries"][0]["payload"], R"({"reason":"done"})");
  EXPECT_EQ(logs["entries"][1]["action"], "FREEZE");
}

TEST_F(OperatorViewsTest, HardFreezeIsLiftedByRootOnly) {
  const PeerKey root = PeerKey::Ed25519(35);
  AddSigner("root-1", root, "root");
  HardFrozen hard;
  freeze_override_ = &hard;
  Build();
  Response r = Post("/v1/admin/unfreeze", "super-1", "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "super_admin cannot unfreeze hard freeze");
  EXPECT_EQ(Call("POST", "/v1/admin/unfreeze", "root-1", root, "{}").status, 200);
}

TEST_F(OperatorViewsTest, TestReportsAreStoredBoundedAndLogged) {
  Request anon = MakeRequest("POST", "/v1/diagnostics/test-report", R"({"report":"x"})");
  EXPECT_EQ(Serve(anon).status, 401);
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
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
  EXPECT_TRUE(ledger_.Entries().empty());

  const std::string limit_report(65536, 'r');
  Response ok = Post("/v1/diagnostics/test-report", "user-1",
                     R"({"report":")" + limit_report +
                         R"(","summary":{"passed":7,"failed":1,"total":8},"client":"ios 3.1","timestamp":"2026-01-01T00:00:00.5Z"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), json::Parse(R"({"status":"stored","summary":{"failed":1,"passed":7,"total":8}})").value());
  auto entries = ledger_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "UPDATE");
  EXPECT_EQ(entries[0].ResourceType, "session");
  EXPECT_EQ(entries[0].ResourceID, "diag-" + std::to_string(clock_.Now().UnixNano()));
  EXPECT_EQ(entries[0].ActorKeyID, "user-1");
  EXPECT_EQ(entries[0].ActorRole, "user");
  json::Value p = json::Parse(entries[0].Payload).value();
  EXPECT_EQ(p["client"], "ios 3.1");
  EXPECT_EQ(p["report"].get<std::string>().size(), 65536u);
  EXPECT_EQ(p["summary"]["passed"], 7);
  EXPECT_EQ(p["timestamp"], "2026-01-01T00:00:00.5Z");
  auto logged = sink_->Matching("diag_report");
  ASSERT_EQ(logged.size(), 1u);
  json::Value line = json::Parse(logged[0]).value();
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
