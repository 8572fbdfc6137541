// Several assembled gateways in one process on one PostgreSQL database and
// one Redis server (own key prefix per test): signing routed to the only
// gateway with a CA, record changes carried to the others (also across a
// restart of Redis), the same rules in the same order everywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/cluster/tracker.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "base/strings.h"
#include "gateway/server.h"
#include "orchestrator/orchestrator.h"
#include "redis/test_server.h"
#include "support/ca_peer/test_ca.h"
#include "support/capture_sink.h"
#include "support/pg_test_db.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using base::Duration;
using base::StrCat;

using kovrin::testing::Eventually;

// Matches a request from any device to srv-1 for the given principal. The chain has a single tier,
// so one approval by signer-a completes it.
core::access::ConditionAccessRule Rule(std::string id, std::string principal) {
  core::access::ConditionAccessRule r;
  r.ID = std::move(id);
  r.Name = "rule " + r.ID;
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = std::move(principal);
  r.ApprovalChain = {{1, "signer-a", "Alice"}};
  r.TTLSeconds = 3600;
  return r;
}

// The key is a filler of 32 bytes, the length of an Ed25519 public key. Saving the same id again
// with approved set to false is how the tests revoke a signer.
core::signer::SignerRecord Signer(std::string id, bool approved) {
  core::signer::SignerRecord s;
  s.SignerID = std::move(id);
  s.Name = "phone " + s.SignerID;
  s.PublicKey = Bytes(32, 0x42);
  s.KeyType = "ed25519";
  s.Role = "admin";
  s.Approved = approved;
  return s;
}

// All gateways of a test share one database, one Redis key prefix and one log sink, so a record in
// the sink may come from any of them.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", pg);
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", redis);
    auto db = kovrin::testing::TestPostgresDatabase::Create(pg);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    redis_addr_ = redis;
    // Keeps this test's traffic apart from other tests on the same Redis server.
    prefix_ = kovrin::testing::UniqueRedisPrefix();
    before_ = logging::Default();
    logging::SetDefault(logging::Logger(logging::Level::kInfo, logging::Format::kJSON, sink_));
  }
  void TearDown() override {
    // The threads hold references to the gateways, so they are joined before the gateways are
    // destroyed. A join waits for Start to return, so a test that serves a gateway has to shut it
    // down first.
    for (auto& t : serving_) {
      if (t.joinable()) t.join();
    }
    // Destroyed while the database and the test's logger are still in place.
    gateways_.clear();
    // GoogleTest runs TearDown even if SetUp was skipped or failed. A set db_ means that SetUp got
    // as far as saving the earlier logger, so only then is there one to restore.
    if (db_) logging::SetDefault(before_);
  }

  // Builds a gateway without serving it. The name only picks the key file, so each gateway has its
  // own key while database and prefix are common. An empty redis_addr means the shared server.
  GatewayServer& Make(const std::string& name, const std::string& redis_addr = "") {
    Config cfg = DefaultConfig();
    cfg.DBDriver = "postgres";
    cfg.DatabaseConnStr = db_->conninfo();
    cfg.RedisAddr = redis_addr.empty() ? redis_addr_ : redis_addr;
    cfg.RedisKeyPrefix = prefix_;
    cfg.CAToken = "tok";
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.UpdateCheckEnabled = false;
    cfg.GatewayKey.KeyPath = dir_.Sub(name + "_key.pem");
    cfg.GatewayKey.TPMDisabled = true;
    auto gw = NewServer(cfg);
    EXPECT_TRUE(gw.ok()) << gw.error().message();
    // A reference must be returned and there is no gateway to refer to, so the process ends here.
    if (!gw.ok()) std::abort();
    // Held through unique_ptr, so references handed out earlier stay valid when the vector grows.
    gateways_.push_back(std::move(*gw));
    return *gateways_.back();
  }
  // Serves in the background; the bound address.
  std::string Serve(GatewayServer& gw) {
    serving_.emplace_back([&gw] { EXPECT_TRUE(gw.Start().ok()); });
    std::string addr;
    // With port 0 the address is known only after binding, hence the polling. If the wait runs
    // out, the caller gets an empty address.
    Eventually([&] { return !(addr = gw.Addr()).empty(); });
    return addr;
  }
  // Until every gateway's registry sync has subscribed and reloaded.
  void WaitSynced(size_t n) {
    // Counts records from all gateways together, so n is the number of gateways built so far in
    // the test.
    ASSERT_TRUE(Eventually([&] { return sink_->Records("regsync_subscribed").size() >= n; }));
  }
  // The ids come in the engine's own order, which lets a test compare order as well as content.
  static std::vector<std::string> RuleIDs(GatewayServer& gw) {
    std::vector<std::string> ids;
    for (const auto& r : gw.orchestrator().Rules()) ids.push_back(r->ID);
    return ids;
  }
  // As the rule API does: the engine, then the store (whose hooks announce).
  static void SaveRule(GatewayServer& gw, const core::access::ConditionAccessRule& r) {
    // The writer's own engine is updated directly; the other gateways learn of the rule from the
    // store's announcement.
    gw.orchestrator().UpdateRule(std::make_shared<const core::access::ConditionAccessRule>(r));
    ASSERT_TRUE(gw.store().SaveRule(r).ok());
  }

  kovrin::testing::TempDir dir_;
  std::unique_ptr<kovrin::testing::TestPostgresDatabase> db_;
  std::string redis_addr_;
  std::string prefix_;
  logging::Logger before_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
  std::vector<std::unique_ptr<GatewayServer>> gateways_;
  std::vector<std::thread> serving_;
};

// The CA connects to B only, and A is never served. A certificate that turns up on A therefore has
// to come through B.
TEST_F(ClusterTest, GatewayWithoutCAHasItsCertificateSignedByTheOther) {
  GatewayServer& a = Make("a");
  GatewayServer& b = Make("b");
  const std::string addr = Serve(b);
  kovrin::testing::TestCAOptions o;
  o.url = StrCat("ws://", addr, "/v1/ca/ws");
  o.token = "tok";
  o.sign = kovrin::testing::TestCAOptions::Mode::kFixed;
  // A fixed text makes the result recognisable: what A hands out must be exactly what the CA
  // returned.
  o.fixed_certificate = "ssh-ed25519-cert-v01@openssh.com AAAA routed";
  kovrin::testing::TestCA ca(o);
  ASSERT_TRUE(ca.Start().ok());
  ASSERT_TRUE(Eventually([&] { return b.ca_hub().IsConnected(); }));
  EXPECT_FALSE(a.ca_signer().IsConnected());

  // A whole request on A: submitted, keyed, approved, signed through B.
  SaveRule(a, Rule("r-1", "root"));
  orchestrator::Orchestrator& engine = a.orchestrator();
  // Fits rule r-1: the device falls under the wildcard, and server and principal are equal.
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "req-1",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = "127.0.0.1"}));
  ASSERT_TRUE(engine.StoreEphemeralKey("req-1", Bytes(32, 7)));
  // Answers tier 1 as signer-a, the only step in the rule's chain, so signing can begin.
  ASSERT_TRUE(engine.ProcessApproval("req-1", core::access::ApprovalSignature{.ApproverKeyID = "signer-a",
                                                                              .Signature = Bytes(64, 1),
                                                                              .Tier = 1,
                                                                              .Decision = "approve",
                                                                              .Timestamp = base::SystemClock().Now()}));
  // Signing goes on in the background after the approval, so the engine has to come to rest before
  // the certificate is fetched.
  ASSERT_TRUE(engine.WaitIdle(Duration::Seconds(20)));
  // There are two levels to check: the lookup itself can fail, or it can succeed without a
  // certificate being there.
  auto cert = engine.GetSignedCert("req-1");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  ASSERT_TRUE(cert->has_value());
  EXPECT_EQ(std::string((*cert)->begin(), (*cert)->end()), o.fixed_certificate);
  // The CA saw the request once, through B.
  ASSERT_EQ(ca.Requests().size(), 1u);
  EXPECT_EQ(ca.Requests()[0].value("request_id", ""), "req-1");
  // Needed for TearDown, which joins B's serving thread.
  EXPECT_TRUE(b.Shutdown(Duration::Seconds(5)).ok());
}

TEST_F(ClusterTest, RecordChangesReachEveryGateway) {
  GatewayServer& a = Make("a");
  GatewayServer& b = Make("b");
  GatewayServer& c = Make("c");
  // Redis does not replay messages to late subscribers, so no record is changed until all three
  // have subscribed.
  WaitSynced(3);

  // B's console waits on signers; A's change wakes it once B has the record.
  adapter::cluster::Tracker& b_changes = b.changes();
  // Read before the insert, so the wait below starts from a revision that the change must exceed.
  const int64_t signer_rev = b_changes.Current().Revisions.at("signer");
  std::atomic<bool> woken{false};
  std::atomic<bool> had_record{false};
  // The callback stores had_record before woken, so once the test sees woken as true, had_record
  // has its final value. It shows that B's registry was updated before its waiters were woken.
  auto w = b_changes.WaitAsync({{"signer", signer_rev}}, Duration::Seconds(20), [&](port::WaitOutcome o) {
    had_record = b.signer_registry().Get("s-1") != nullptr;
    woken = o.Woken;
  });
  ASSERT_TRUE(a.store().InsertSigner(Signer("s-1", true)).ok());
  for (GatewayServer* gw : {&b, &c}) {
    ASSERT_TRUE(Eventually([&] { return gw->signer_registry().Get("s-1") != nullptr; }));
  }
  ASSERT_TRUE(Eventually([&] { return woken.load(); }));
  EXPECT_TRUE(had_record);
  EXPECT_GT(b_changes.Current().Revisions.at("signer"), signer_rev);

  // Revoked on A: not usable on B or C.
  ASSERT_TRUE(a.store().SaveSigner(Signer("s-1", false)).ok());
  for (GatewayServer* gw : {&b, &c}) {
    // Get returns null for an unknown signer; s-1 is dereferenced here because it is revoked but
    // not yet deleted.
    ASSERT_TRUE(Eventually([&] { return !gw->signer_registry().Get("s-1")->Approved; }));
  }
  ASSERT_TRUE(a.store().DeleteSigner("s-1").ok());
  for (GatewayServer* gw : {&b, &c}) {
    ASSERT_TRUE(Eventually([&] { return gw->signer_registry().Get("s-1") == nullptr; }));
  }

  // The server and its group, then rules written on different gateways:
  // one order everywhere, and the same match.
  core::server::ServerGroup g;
  // The group is saved first because the server record refers to it by id.
  g.ID = "g-1";
  g.Name = "databases";
  ASSERT_TRUE(a.store().SaveGroup(g).ok());
  core::server::Server s;
  s.ID = "srv-1";
  s.Name = "db";
  s.Hostname = "db.example.com";
  s.GroupID = "g-1";
  ASSERT_TRUE(a.store().SaveServer(s).ok());
  for (GatewayServer* gw : {&b, &c}) {
    ASSERT_TRUE(Eventually([&] { return gw->server_registry().GetServer("srv-1") != nullptr; }));
  }
  // Rule r-1 is for another principal, while r-2 and r-3 both fit "deploy". Which of these two
  // wins depends on their order alone.
  const std::vector<std::pair<GatewayServer*, core::access::ConditionAccessRule>> writes = {
      {&a, Rule("r-1", "other")}, {&b, Rule("r-2", "deploy")}, {&c, Rule("r-3", "deploy")}};
  for (size_t i = 0; i < writes.size(); ++i) {
    SaveRule(*writes[i].first, writes[i].second);
    for (GatewayServer* gw : {&a, &b, &c}) {
      // Each write waits until all gateways hold it, so after the write with index 1 each must
      // have two rules. This fixes the order of the writes and leaves no change in flight when the
      // next begins.
      ASSERT_TRUE(Eventually([&] { return RuleIDs(*gw).size() == i + 1; })) << i;
    }
  }
  int n = 0;
  // Submits a request for "deploy" and returns the id of the matching rule, or an empty text on
  // failure. The counter gives each request a fresh id across all gateways.
  auto matched = [&](GatewayServer& gw) {
    auto r = gw.orchestrator().SubmitRequest({.RequestID = StrCat("req-", ++n),
                                              .DeviceID = "device-1",
                                              .ServerID = "srv-1",
                                              .TargetHost = "db.example.com",
                                              .Principal = "deploy",
                                              .SourceIP = "127.0.0.1"});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? (*r)->Rule->ID : std::string();
  };
  for (GatewayServer* gw : {&a, &b, &c}) {
    EXPECT_EQ(RuleIDs(*gw), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
    EXPECT_EQ(matched(*gw), "r-2");
  }
  // Deleted on B: r-3 matches everywhere.
  b.orchestrator().DeleteRule("r-2");
  ASSERT_TRUE(b.store().DeleteRule("r-2").ok());
  // B is left out because its engine dropped the rule directly; A and C have to hear of it.
  for (GatewayServer* gw : {&a, &c}) {
    ASSERT_TRUE(Eventually([&] { return RuleIDs(*gw).size() == 2; }));
  }
  for (GatewayServer* gw : {&a, &b, &c}) EXPECT_EQ(matched(*gw), "r-3");
  // Its own messages changed nothing on the writer.
  EXPECT_EQ(RuleIDs(b), (std::vector<std::string>{"r-1", "r-3"}));
}

// A change made while Redis is away is never announced; the other gateway
// still takes it in once its subscription stands again.
TEST_F(ClusterTest, ChangesMissedWhileRedisWasDownAreReloaded) {
  // This test kills its Redis server, so it starts a private one instead of using the shared one,
  // and is skipped when no server binary is named.
  auto binary = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS_SERVER");
  if (!binary) GTEST_SKIP() << "KOVRIN_TEST_REDIS_SERVER is not set";
  kovrin::testing::PrivateRedis server(*binary);
  ASSERT_TRUE(server.Start());
  GatewayServer& a = Make("a", server.addr());
  GatewayServer& b = Make("b", server.addr());
  WaitSynced(2);
  ASSERT_TRUE(a.store().InsertSigner(Signer("s-1", true)).ok());
  ASSERT_TRUE(Eventually([&] { return b.signer_registry().Get("s-1") != nullptr; }));

  // Only Redis goes away. The database stays up, so the two changes below are stored even though
  // they cannot be announced.
  server.Kill();
  ASSERT_TRUE(a.store().SaveSigner(Signer("s-1", false)).ok());  // revoked
  ASSERT_TRUE(a.store().InsertSigner(Signer("s-2", true)).ok());
  // One failed announcement for each of the two changes. Waiting for both makes sure that neither
  // is still on its way when Redis returns, since B could then learn of it from a message.
  ASSERT_TRUE(Eventually([&] { return sink_->Records("regsync_publish_error").size() >= 2; }));
  EXPECT_TRUE(b.signer_registry().Get("s-1")->Approved);  // missed, for now

  ASSERT_TRUE(server.Start());
  // Nothing announces the revocation again, so B can get it only by reloading from the database
  // after it has subscribed anew. The 20 seconds leave time for the reconnect.
  ASSERT_TRUE(Eventually([&] { return !b.signer_registry().Get("s-1")->Approved; }, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return b.signer_registry().Get("s-2") != nullptr; }));
  // And later changes flow again.
  ASSERT_TRUE(a.store().DeleteSigner("s-2").ok());
  // Unlike the reload before it, this deletion happens with Redis up and travels as an ordinary
  // announcement.
  ASSERT_TRUE(Eventually([&] { return b.signer_registry().Get("s-2") == nullptr; }));
}

}  // namespace
}  // namespace kovrin::gateway
