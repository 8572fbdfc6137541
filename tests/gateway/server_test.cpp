// The assembly around the approval engine: rules loaded from the record store
// into the engine in their stored order, and the engine's place for the CA
// while no CA can connect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/repo/store.h"
#include "freeze/freeze.h"
#include "ledger/ledger.h"
#include "dbx/db.h"
#include "gateway/server.h"
#include "orchestrator/orchestrator.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

core::access::ConditionAccessRule Rule(std::string id) {
  core::access::ConditionAccessRule r;
  r.ID = std::move(id);
  r.Name = "rule " + r.ID;
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "signer-a", "Alice"}};
  r.TTLSeconds = 3600;
  return r;
}

TEST(GatewayAssembly, EngineGetsTheStoredRulesInOrderAndNoCA) {
  testing::TempDir dir;
  const std::string db_path = dir.Sub("gateway.db");
  {
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(db_path), {});
    ASSERT_TRUE(db);
    auto store = adapter::repo::New(**db);
    ASSERT_TRUE(store);
    for (const char* id : {"r-b", "r-a", "r-c"}) ASSERT_TRUE((*store)->SaveRule(Rule(id)));
  }
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = db_path;
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.ListenAddr = "127.0.0.1:0";
  auto server = NewServer(cfg);
  ASSERT_TRUE(server) << server.error().message();
  orchestrator::Orchestrator& engine = (*server)->orchestrator();

  std::vector<std::string> ids;
  for (const auto& r : engine.Rules()) ids.push_back(r->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-b", "r-a", "r-c"}));

  // Without a CA link a final approval ends denied, with its reason.
  ASSERT_TRUE(engine.SubmitRequest("req-1", "device-1", "srv-1", "db.example.com", "root", "127.0.0.1"));
  ASSERT_TRUE(engine.StoreEphemeralKey("req-1", Bytes(32, 7)));
  ASSERT_TRUE(engine.ProcessApproval("req-1", core::access::ApprovalSignature{.ApproverKeyID = "signer-a",
                                                                              .Signature = Bytes(64, 1),
                                                                              .Tier = 1,
                                                                              .Decision = "approve",
                                                                              .Timestamp = base::SystemClock().Now()}));
  ASSERT_TRUE(engine.WaitIdle(Duration::Seconds(10)));
  auto req = engine.GetRequest("req-1");
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->Status, "denied");
  EXPECT_EQ((*req)->DeniedReason, "CA sign failed: no CA connected");

  EXPECT_TRUE((*server)->Shutdown(Duration()));
}

// Without Redis the tracker counts in memory; the ledger, record-store and
// freeze hooks bump it, and the shutdown answers a parked wait first.
TEST(GatewayAssembly, ChangeHooksBumpTheTracker) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gateway.db");
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.UpdateCheckEnabled = false;
  auto server = NewServer(cfg);
  ASSERT_TRUE(server) << server.error().message();
  GatewayServer& gw = **server;
  EXPECT_EQ(gw.registry_sync(), nullptr);
  adapter::cluster::Tracker& changes = gw.changes();
  auto rev = [&](const char* kind) { return changes.Current().Revisions.at(kind); };

  const int64_t rule = rev("rule"), freeze = rev("freeze"), approval = rev("approval");
  ASSERT_TRUE(gw.store().SaveRule(Rule("r-1")));
  EXPECT_EQ(rev("rule"), rule + 1);
  ASSERT_TRUE(gw.freeze_manager().TriggerSoftFreeze("test", "from the test"));
  EXPECT_EQ(rev("freeze"), freeze + 1);
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "approval";
  p.ResourceID = "req-1";
  p.ActorKeyID = "signer-a";
  p.ActorRole = "admin";
  ASSERT_TRUE(gw.ledger().Append(p));
  EXPECT_EQ(rev("approval"), approval + 1);

  std::atomic<bool> answered{false};
  auto w = changes.WaitAsync({{"rule", rev("rule")}}, Duration::Seconds(20),
                             [&](port::WaitOutcome o) { answered = o.Woken; });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(gw.Shutdown(Duration()));
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kovrin::gateway
