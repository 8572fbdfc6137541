// The assembly around the approval engine: rules loaded from the record store
// into the engine in their stored order, and the engine's place for the CA
// while no CA can connect.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/store.h"
#include "base/strings.h"
#include "freeze/freeze.h"
#include "gatewaykey/gatewaykey.h"
#include "json/reader.h"
#include "ledger/ledger.h"
#include "dbx/db.h"
#include "gateway/server.h"
#include "orchestrator/orchestrator.h"
#include "support/capture_sink.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

// Builds a rule whose chain has a single link, tier 1 for key signer-a, so one approval by that
// key is the final one. The server and principal are those the requests below carry, and the
// device list is the wildcard "*", so device-1 falls under it.
core::access::ConditionAccessRule Rule(std::string id) {
  core::access::ConditionAccessRule r;
  r.ID = std::move(id);
  // Reads r.ID, not id, which the line above has moved from.
  r.Name = "rule " + r.ID;
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "signer-a", "Alice"}};
  r.TTLSeconds = 3600;
  return r;
}

// Fills a database through the record store, lets that handle go, then starts a gateway on the
// same file. What the engine holds can therefore only have come from the stored rows. A single
// approval then drives a request as far as the CA step.
TEST(GatewayAssembly, EngineGetsTheStoredRulesInOrderAndNoCA) {
  testing::TempDir dir;
  const std::string db_path = dir.Sub("gateway.db");
  {
    // The handle and the store live in this inner block, so they are gone before NewServer opens
    // the same file.
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(db_path), {});
    ASSERT_TRUE(db);
    auto store = adapter::repo::New(**db);
    ASSERT_TRUE(store);
    // The IDs are saved neither ascending nor descending, so an engine that sorted them either way
    // would fail the comparison below.
    for (const char* id : {"r-b", "r-a", "r-c"}) ASSERT_TRUE((*store)->SaveRule(Rule(id)));
  }
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = db_path;
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  // With the TPM ruled out the gateway key comes from KeyPath, whatever hardware the machine has.
  cfg.GatewayKey.TPMDisabled = true;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  cfg.ListenAddr = "127.0.0.1:0";
  auto server = NewServer(cfg);
  ASSERT_TRUE(server) << server.error().message();
  orchestrator::Orchestrator& engine = (*server)->orchestrator();

  std::vector<std::string> ids;
  for (const auto& r : engine.Rules()) ids.push_back(r->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-b", "r-a", "r-c"}));

  // Without a CA link a final approval ends denied, with its reason.
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "req-1",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = "127.0.0.1"}));
  ASSERT_TRUE(engine.StoreEphemeralKey("req-1", Bytes(32, 7)));
  // Key and tier match the one link of the chain, which makes this approval final. The call itself
  // succeeds: the missing CA shows up in the request's status and reason, not in this result.
  ASSERT_TRUE(engine.ProcessApproval("req-1", core::access::ApprovalSignature{.ApproverKeyID = "signer-a",
                                                                              .Signature = Bytes(64, 1),
                                                                              .Tier = 1,
                                                                              .Decision = "approve",
                                                                              .Timestamp = base::SystemClock().Now()}));
  // The status is read once the engine has gone idle, since the outcome of the CA step need not be
  // there when ProcessApproval returns. Ten seconds is the limit, not a fixed delay.
  ASSERT_TRUE(engine.WaitIdle(Duration::Seconds(10)));
  auto req = engine.GetRequest("req-1");
  // Two checks in one: the lookup worked, and the pointer it holds is not null.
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
  // Takes a new snapshot on each call, so it sees bumps made since the last one.
  auto rev = [&](const char* kind) { return changes.Current().Revisions.at(kind); };

  // Baselines are read after the start, and the checks below compare against them. They hold
  // whatever the start itself counted, and a hook that fired twice would give +2 and fail.
  const int64_t rule = rev("rule"), freeze = rev("freeze"), approval = rev("approval");
  ASSERT_TRUE(gw.store().SaveRule(Rule("r-1")));
  EXPECT_EQ(rev("rule"), rule + 1);
  ASSERT_TRUE(gw.freeze_manager().TriggerSoftFreeze("test", "from the test"));
  EXPECT_EQ(rev("freeze"), freeze + 1);
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  // The resource type of a ledger entry names the counter that moves: this entry bumps "approval".
  p.ResourceType = "approval";
  p.ResourceID = "req-1";
  p.ActorKeyID = "signer-a";
  p.ActorRole = "admin";
  ASSERT_TRUE(gw.ledger().Append(p));
  EXPECT_EQ(rev("approval"), approval + 1);

  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<bool> answered{false};
  // The wait names the current revision of "rule", so nothing newer exists and it parks. Its 20
  // seconds are far longer than the test needs, and the callback stores Woken, so a true value
  // means the wait was woken rather than timed out.
  auto w = changes.WaitAsync({{"rule", rev("rule")}}, Duration::Seconds(20),
                             [&](port::WaitOutcome o) { answered = o.Woken; });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(gw.Shutdown(Duration()));
  // There is no sleep before this check: the parked wait must have its answer by the time Shutdown
  // returns.
  EXPECT_TRUE(answered);
}

// Repeated calls with the same directory give the same database and key paths, so servers started
// one after another share their state. The gateway key sits in keys/, which is also where the
// notify key lands unless NotifySecretKeyPath says otherwise.
Config SQLiteConfig(const testing::TempDir& dir) {
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gateway.db");
  cfg.GatewayKey.KeyPath = dir.Sub("keys/gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.ListenAddr = "127.0.0.1:0";
  return cfg;
}

// Builds an enabled webhook channel that posts to the given URL. The times are cut to whole
// seconds, and UpdatedAt starts equal to CreatedAt.
core::notify::Channel Webhook(std::string id, std::string url) {
  core::notify::Channel c;
  c.ID = std::move(id);
  c.Kind = "webhook";
  c.Name = c.ID;
  c.Enabled = true;
  c.Config = {{"url", std::move(url)}};
  c.Health = "unknown";
  c.CreatedAt = base::SystemClock().Now().UTC().Truncate(Duration::Seconds(1));
  c.UpdatedAt = c.CreatedAt;
  return c;
}

// Follows one request from the engine through the notifier to a local HTTP server. The channel,
// its secret key and the rule are all on disk before the gateway starts, so the test also covers
// their loading.
TEST(GatewayAssembly, NotificationsRingThroughTheEngine) {
  testing::TempDir dir;
  testing::FakeHttpServer hook;
  Config cfg = SQLiteConfig(dir);
  // The receiving server runs on this machine, an address the dispatcher has to be told it may
  // call.
  cfg.NotifyAllowPrivateTargets = true;
  // Of these three, "*" and the empty string name no origin to link to, so the third is taken. Its
  // trailing slash is dropped, as the check of "url" below shows.
  cfg.WebAllowedOrigins = {"*", "", "https://console.example.org/"};
  auto sink = std::make_shared<testing::CaptureSink>();
  cfg.Logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
  {
    // A channel saved with the key the gateway will find beside its own key.
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(cfg.DBPath), {});
    ASSERT_TRUE(db);
    // Creates the key file at the path where the gateway will look. NewServer then loads this key
    // instead of making its own, and can open the channel saved under it.
    auto box = adapter::notify::LoadOrCreateSecretBox(dir.Sub("keys/notify_secret.key"));
    ASSERT_TRUE(box) << box.error().message();
    auto store = adapter::repo::NewNotifyStore(**db, std::make_shared<adapter::notify::SecretBox>(*box));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SaveNotifyChannel(Webhook("nc_ops", hook.URL() + "/ops")));
    auto store_rules = adapter::repo::New(**db);
    ASSERT_TRUE(store_rules);
    // The request below needs a rule that covers it, so that there is an approval to ask for.
    ASSERT_TRUE((*store_rules)->SaveRule(Rule("r-1")));
  }
  auto server = NewServer(cfg);
  ASSERT_TRUE(server) << server.error().message();
  const auto channels = sink->Records("notify_channels");
  // The size is asserted before the first element is read. One record covers the whole load, with
  // the number of channels in "count".
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0]["component"], "notify");
  EXPECT_EQ(channels[0]["count"], 1);
  EXPECT_EQ(channels[0]["allow_private_targets"], true);
  EXPECT_TRUE(sink->Records("notify_channels_unreadable").empty());

  orchestrator::Orchestrator& engine = (*server)->orchestrator();
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "req-1",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = "127.0.0.1"}));
  (*server)->notifier().Wait();
  // Wait() above lets the delivery finish first, so the count is settled: one channel and one
  // event make one request.
  ASSERT_EQ(hook.RequestCount(), 1u);
  const auto body = json::Parse(hook.Requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["event"], "approval_requested");
  EXPECT_EQ((*body)["event_id"], "req-1");
  // The console URL: the first allowed origin that names one.
  EXPECT_EQ((*body)["url"], "https://console.example.org");
  EXPECT_EQ((*body)["gateway_id"], adapter::notify::GatewayID((*server)->gateway_key().KeyID()));
  // Searches the raw body rather than one member, so the target host would be caught wherever it
  // appeared in the message.
  EXPECT_EQ(hook.Requests()[0].body.find("db.example.com"), std::string::npos);
  EXPECT_TRUE((*server)->Shutdown(Duration()));
}

// Runs four starts over one directory, and their order matters. The first makes the default key
// file, a channel is then stored under a foreign key, the second start has to report it, and the
// last two try a configured key path, one usable and one not.
TEST(GatewayAssembly, NotifyKeyFileAndUnreadableChannels) {
  testing::TempDir dir;
  // Without channels: the key file is made beside the gateway key.
  {
    Config cfg = SQLiteConfig(dir);
    auto sink = std::make_shared<testing::CaptureSink>();
    cfg.Logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
    auto server = NewServer(cfg);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(testing::ModeOf(dir.Sub("keys/notify_secret.key")), 0600u);
    const auto none = sink->Records("notify_no_channels");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0]["note"], "no team channel will ring; add one in the web-admin console");
    EXPECT_TRUE((*server)->Shutdown(Duration()));
  }
  // A channel saved by a gateway with another key.
  {
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("gateway.db")), {});
    ASSERT_TRUE(db);
    // Differs from the key the first start wrote to disk, so the gateway cannot open what this box
    // seals.
    auto other = adapter::notify::SecretBox::FromKey(Bytes(32, 9));
    ASSERT_TRUE(other);
    auto store = adapter::repo::NewNotifyStore(**db, std::make_shared<adapter::notify::SecretBox>(*other));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SaveNotifyChannel(Webhook("nc_elsewhere", "https://hooks.example.com/x")));
  }
  {
    Config cfg = SQLiteConfig(dir);
    auto sink = std::make_shared<testing::CaptureSink>();
    cfg.Logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
    auto server = NewServer(cfg);
    // An unreadable channel does not stop the gateway: it starts, and logs an error with the
    // counts and the key path.
    ASSERT_TRUE(server) << server.error().message();
    const auto unreadable = sink->Records("notify_channels_unreadable");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["level"], "ERROR");
    EXPECT_EQ(unreadable[0]["component"], "notify");
    EXPECT_EQ(unreadable[0]["unreadable"], 1);
    EXPECT_EQ(unreadable[0]["total"], 1);
    EXPECT_EQ(unreadable[0]["key_path"], dir.Sub("keys/notify_secret.key"));
    EXPECT_EQ(unreadable[0]["hint"], "restore the notify secret key from backup, or re-enter those channels in the console");
    EXPECT_EQ(sink->Records("notify_channels").size(), 1u);
    EXPECT_TRUE((*server)->Shutdown(Duration()));
  }
  // The configured key file, and its failure.
  {
    Config cfg = SQLiteConfig(dir);
    // A configured path replaces the place beside the gateway key, and its missing directory is
    // created too.
    cfg.NotifySecretKeyPath = dir.Sub("elsewhere/notify.key");
    auto server = NewServer(cfg);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(testing::ModeOf(dir.Sub("elsewhere/notify.key")), 0600u);
    EXPECT_TRUE((*server)->Shutdown(Duration()));
  }
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server reads it. Its four hex digits make 2 bytes where 32 are needed, which takes 64
    // digits.
    std::ofstream(dir.Sub("short.key")) << "abcd\n";
    Config cfg = SQLiteConfig(dir);
    cfg.NotifySecretKeyPath = dir.Sub("short.key");
    auto server = NewServer(cfg);
    // A malformed key file fails the start; no new key is put in its place.
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(),
              StrCat("init notify secret key: notify key ", dir.Sub("short.key"), " is not 32 hex-encoded bytes"));
  }
}

}  // namespace
}  // namespace kovrin::gateway
