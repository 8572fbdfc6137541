// The registry sync against local writers: a step of the sync (a whole
// reconcile after a subscription, or one received change) reads the shared
// database while this gateway's own handlers write memory first and the
// database after. Each case puts a local write at a chosen point of a step
// (between its database read and its install, or open across the read) and
// checks that memory ends equal to the database: no local write lost, no
// local delete brought back, no remote change left out. On SQLite, with the
// real registries, store and engine; the steps run by hand, but for the
// worker's retries, which take the shared Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "base/local_writes.h"
#include "adapter/cluster/registry_sync.h"
#include "orchestrator/orchestrator.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/fake_ca_signer.h"
#include "support/test_env.h"

namespace kovrin::adapter::cluster {
namespace {

using base::StrCat;
using core::access::ConditionAccessRule;
using core::server::ServerGroup;
using core::signer::SignerRecord;

ServerGroup Group(const std::string& id, const std::string& name = "") {
  ServerGroup g;
  g.ID = id;
  g.Name = name.empty() ? "group " + id : name;
  g.CreatedAt = Time::FromUnixNano(1700000000LL * 1000000000LL);
  g.CreatedBy = "signer-a";
  return g;
}

ConditionAccessRule Rule(const std::string& id) {
  ConditionAccessRule r;
  r.ID = id;
  r.Name = "rule " + id;
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "signer-a", "Alice"}};
  r.TTLSeconds = 3600;
  return r;
}

SignerRecord Signer(const std::string& id, bool approved) {
  SignerRecord s;
  s.SignerID = id;
  s.Name = "phone " + id;
  s.PublicKey = Bytes(32, 0x42);
  s.KeyType = "ed25519";
  s.Role = "admin";
  s.Approved = approved;
  s.RegisteredAt = Time::FromUnixNano(1700000000LL * 1000000000LL);
  return s;
}

class RegistrySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir_.Sub("records.db")));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto store = adapter::repo::New(*db_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    state_ = adapter::state::NewMemStore();
    engine_ = std::make_unique<orchestrator::Orchestrator>(
        orchestrator::Deps{.ca = ca_, .freeze = freeze_, .store = *state_, .leader = leader_}, 300);
  }
  void TearDown() override {
    sync_.reset();
    engine_.reset();
  }

  // The sync as the assembly wires it: the store's hook feeds it.
  RegistrySync& Sync(std::function<void()> after_read = nullptr) {
    RegistrySyncOptions o;
    o.writes = &writes_;
    o.after_read = [this, after_read] {
      if (after_read && !hooked_) {
        hooked_ = true;  // once: the case's own write
        after_read();
      }
    };
    sync_ = std::make_unique<RegistrySync>(nullptr, *store_, signers_, devices_, servers_, *engine_, std::move(o));
    store_->SetOnChange([this](std::string_view kind, std::string_view op, std::string_view id) {
      sync_->Publish(kind, op, id);
    });
    return *sync_;
  }

  // A handler's write: memory, then the database, in one section.
  void LocalAddGroup(const ServerGroup& g) {
    auto section = writes_.Enter();
    servers_.AddGroup(g);
    ASSERT_TRUE(store_->SaveGroup(g).ok());
  }
  void LocalDeleteGroup(const std::string& id) {
    auto section = writes_.Enter();
    ASSERT_TRUE(servers_.DeleteGroup(id).ok());
    ASSERT_TRUE(store_->DeleteGroupStore(id).ok());
  }
  void LocalAddRule(const ConditionAccessRule& r) {
    auto section = writes_.Enter();
    engine_->AddRule(std::make_shared<const ConditionAccessRule>(r));
    ASSERT_TRUE(store_->SaveRule(r).ok());
  }
  void LocalDeleteRule(const std::string& id) {
    auto section = writes_.Enter();
    engine_->DeleteRule(id);
    ASSERT_TRUE(store_->DeleteRule(id).ok());
  }
  void LocalRevokeSigner(const std::string& id) {
    auto section = writes_.Enter();
    signers_.Revoke(id);
    ASSERT_TRUE(store_->SaveSigner(*signers_.Get(id)).ok());
  }

  // What another gateway did: the database only.
  void RemoteSaveGroup(const ServerGroup& g) { ASSERT_TRUE(store_->SaveGroup(g).ok()); }

  std::vector<std::string> MemoryGroups() const {
    std::vector<std::string> out;
    for (const auto& g : servers_.ListGroups()) out.push_back(g->ID + "=" + g->Name);
    return out;
  }
  std::vector<std::string> StoredGroups() {
    std::vector<std::string> out;
    auto groups = store_->LoadGroups();
    for (const auto& g : groups.value()) out.push_back(g.ID + "=" + g.Name);
    return out;
  }
  std::vector<std::string> MemoryRules() const {
    std::vector<std::string> out;
    for (const auto& r : engine_->Rules()) out.push_back(r->ID);
    return out;
  }
  std::vector<std::string> StoredRules() {
    std::vector<std::string> out;
    auto rules = store_->LoadRules();
    for (const auto& r : rules.value()) out.push_back(r.ID);
    return out;
  }

  kovrin::testing::TempDir dir_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<adapter::repo::Store> store_;
  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  kovrin::testing::FakeCASigner ca_;
  freeze::Manager freeze_;
  orchestrator::LocalLeader leader_;
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<orchestrator::Orchestrator> engine_;
  base::LocalWrites writes_;
  bool hooked_ = false;
  std::unique_ptr<RegistrySync> sync_;
};

// A local write or delete between the whole reconcile's read and its
// install, of each kind that lives in the server registry or the engine: the
// reconcile leaves it as the writer made it, and brings in what another
// gateway wrote meanwhile.
TEST_F(RegistrySyncTest, WholeReconcileKeepsLocalWritesAndDeletesMadeAfterItsRead) {
  LocalAddGroup(Group("g-old"));
  LocalAddRule(Rule("r-old"));
  RemoteSaveGroup(Group("g-remote"));  // missed while the subscription was down
  RegistrySync& sync = Sync([&] {
    LocalAddGroup(Group("g-new"));
    LocalDeleteGroup("g-old");
    LocalAddRule(Rule("r-new"));
    LocalDeleteRule("r-old");
  });
  ASSERT_TRUE(sync.ReloadAll().ok());
  EXPECT_EQ(MemoryGroups(), StoredGroups());
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-new=group g-new", "g-remote=group g-remote"}));
  EXPECT_EQ(MemoryRules(), StoredRules());
  EXPECT_EQ(MemoryRules(), (std::vector<std::string>{"r-new"}));
}

// The same for one received change: a local rename of the group it names,
// made after its read, is not undone by the older row it read.
TEST_F(RegistrySyncTest, ReceivedChangeDoesNotUndoALocalWriteMadeAfterItsRead) {
  LocalAddGroup(Group("g-1", "first"));
  RemoteSaveGroup(Group("g-1", "remote"));
  RegistrySync& sync = Sync([&] { LocalAddGroup(Group("g-1", "local")); });
  ASSERT_TRUE(sync.Apply("group", "upsert", "g-1", "other-gateway").ok());
  EXPECT_EQ(MemoryGroups(), StoredGroups());
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-1=local"}));
  // Later changes of the record still come in.
  RemoteSaveGroup(Group("g-1", "remote again"));
  ASSERT_TRUE(sync.Apply("group", "upsert", "g-1", "other-gateway").ok());
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-1=remote again"}));
}

// A local write whose memory change came before the reconcile looked and
// whose database write comes after the reconcile would have read: the
// reconcile waits for the write's section, so it reads the row.
TEST_F(RegistrySyncTest, WholeReconcileWaitsForALocalWriteOpenAcrossItsStart) {
  RegistrySync& sync = Sync();
  std::optional<base::LocalWrites::Section> section(writes_.Enter());
  servers_.AddGroup(Group("g-inflight"));
  engine_->AddRule(std::make_shared<const ConditionAccessRule>(Rule("r-inflight")));
  std::thread reload([&] { EXPECT_TRUE(sync.ReloadAll().ok()); });
  EXPECT_TRUE(kovrin::testing::Eventually([&] { return writes_.Waiting() == 1; }));
  ASSERT_TRUE(store_->SaveGroup(Group("g-inflight")).ok());
  ASSERT_TRUE(store_->SaveRule(Rule("r-inflight")).ok());
  section.reset();
  reload.join();
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-inflight=group g-inflight"}));
  EXPECT_EQ(MemoryRules(), (std::vector<std::string>{"r-inflight"}));
}

// A revocation made by another gateway reaches a signer whose last-seen
// time moves on every request (in memory only): a peer that keeps calling
// is not kept approved.
TEST_F(RegistrySyncTest, RemoteRevocationReachesASignerThatKeepsCalling) {
  signers_.Replace(Signer("s-1", true));
  ASSERT_TRUE(store_->InsertSigner(Signer("s-1", true)).ok());
  ASSERT_TRUE(store_->SaveSigner(Signer("s-1", false)).ok());  // the other gateway
  RegistrySync& sync = Sync([&] { signers_.UpdateLastSeen("s-1"); });
  ASSERT_TRUE(sync.Apply("signer", "upsert", "s-1", "other-gateway").ok());
  ASSERT_NE(signers_.Get("s-1"), nullptr);
  EXPECT_FALSE(signers_.Get("s-1")->Approved);
}

// A local revocation after a whole reconcile read the signer approved: the
// signer stays revoked.
TEST_F(RegistrySyncTest, WholeReconcileDoesNotBringBackARevokedSigner) {
  signers_.Replace(Signer("s-2", true));
  ASSERT_TRUE(store_->InsertSigner(Signer("s-2", true)).ok());
  RegistrySync& sync = Sync([&] { LocalRevokeSigner("s-2"); });
  ASSERT_TRUE(sync.ReloadAll().ok());
  ASSERT_NE(signers_.Get("s-2"), nullptr);
  EXPECT_FALSE(signers_.Get("s-2")->Approved);
  auto stored = store_->LoadSigner("s-2");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_FALSE((*stored)->Approved);
}

// A received change whose load fails changes nothing and says so (the
// worker retries it); gone rows are removed, whatever the op said.
TEST_F(RegistrySyncTest, FailedLoadIsAnErrorAndTheDatabaseDecidesTheOp) {
  LocalAddGroup(Group("g-gone"));
  RegistrySync& sync = Sync();
  ASSERT_TRUE(store_->DeleteGroupStore("g-gone").ok());
  // An "upsert" of a row that is gone: the row's absence wins.
  ASSERT_TRUE(sync.Apply("group", "upsert", "g-gone", "other-gateway").ok());
  EXPECT_TRUE(MemoryGroups().empty());
  // Own messages are not applied.
  RemoteSaveGroup(Group("g-own"));
  ASSERT_TRUE(sync.Apply("group", "upsert", "g-own", sync.instance_id()).ok());
  EXPECT_TRUE(MemoryGroups().empty());

  LocalAddGroup(Group("g-kept"));
  ASSERT_TRUE(db_->ExecScript("DROP TABLE server_groups_store").ok());
  EXPECT_FALSE(sync.Apply("group", "delete", "g-kept", "other-gateway").ok());
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-kept=group g-kept"}));
  EXPECT_FALSE(sync.ReloadAll().ok());
  EXPECT_EQ(MemoryGroups(), (std::vector<std::string>{"g-kept=group g-kept"}));
}

// On Redis: a received change whose load fails is tried again until it
// succeeds, while later changes are applied meanwhile.
TEST_F(RegistrySyncTest, FailedLoadOfAReceivedChangeIsRetried) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  redis::Options ro;
  ro.Addr = addr;
  auto rdb = std::make_shared<redis::Client>(ro);
  RegistrySyncOptions o;
  o.channel = kovrin::testing::UniqueRedisPrefix() + ":registry";
  o.writes = &writes_;
  o.retry_delay = Duration::Milliseconds(20);
  o.retry_max_delay = Duration::Milliseconds(100);
  std::atomic<int> wakes{0};
  sync_ = std::make_unique<RegistrySync>(rdb, *store_, signers_, devices_, servers_, *engine_, o);
  sync_->SetOnWake([&](std::string_view) { ++wakes; });
  ASSERT_TRUE(sync_->Start().ok());
  ASSERT_TRUE(kovrin::testing::Eventually([&] { return wakes.load() > 0; }));  // the first whole reconcile

  auto publish = [&](std::string_view kind, std::string_view id) {
    const std::string msg = StrCat(R"({"kind":")", kind, R"(","op":"upsert","id":")", id, R"(","src":"other"})");
    ASSERT_TRUE(rdb->Publish(o.channel, msg).ok());
  };
  // The row is there, but its table out of reach until it is renamed back.
  ASSERT_TRUE(store_->SaveGroup(Group("g-late")).ok());
  ASSERT_TRUE(db_->ExecScript("ALTER TABLE server_groups_store RENAME TO hidden_groups").ok());
  publish("group", "g-late");
  // A later change of another kind is not held up by the failing one.
  ASSERT_TRUE(store_->SaveRule(Rule("r-meanwhile")).ok());
  publish("rule", "r-meanwhile");
  ASSERT_TRUE(kovrin::testing::Eventually([&] { return MemoryRules() == std::vector<std::string>{"r-meanwhile"}; }));
  EXPECT_TRUE(MemoryGroups().empty());
  // The table back: the retry brings the row in.
  ASSERT_TRUE(db_->ExecScript("ALTER TABLE hidden_groups RENAME TO server_groups_store").ok());
  EXPECT_TRUE(kovrin::testing::Eventually(
      [&] { return MemoryGroups() == std::vector<std::string>{"g-late=group g-late"}; }));
  sync_->Stop();
}

// On Redis: a change committed by a writer that never announced it (killed
// between its commit and the PUBLISH) still reaches memory, through the
// periodic whole reconcile; so does a delete.
TEST_F(RegistrySyncTest, AChangeNeverAnnouncedArrivesWithThePeriodicReconcile) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  redis::Options ro;
  ro.Addr = addr;
  auto rdb = std::make_shared<redis::Client>(ro);
  RegistrySyncOptions o;
  o.channel = kovrin::testing::UniqueRedisPrefix() + ":registry";
  o.writes = &writes_;
  o.reconcile_every = Duration::Milliseconds(50);
  sync_ = std::make_unique<RegistrySync>(rdb, *store_, signers_, devices_, servers_, *engine_, o);
  std::atomic<int> wakes{0};
  sync_->SetOnWake([&](std::string_view) { ++wakes; });
  ASSERT_TRUE(sync_->Start().ok());
  ASSERT_TRUE(kovrin::testing::Eventually([&] { return wakes.load() > 0; }));  // the first whole reconcile

  // Written to the shared database with no hook, as by another gateway that
  // died before it could announce them.
  ASSERT_TRUE(store_->SaveGroup(Group("g-silent")).ok());
  ASSERT_TRUE(store_->SaveRule(Rule("r-silent")).ok());
  EXPECT_TRUE(kovrin::testing::Eventually([&] {
    return MemoryGroups() == std::vector<std::string>{"g-silent=group g-silent"} &&
           MemoryRules() == std::vector<std::string>{"r-silent"};
  }));
  ASSERT_TRUE(store_->DeleteRule("r-silent").ok());
  EXPECT_TRUE(kovrin::testing::Eventually([&] { return MemoryRules().empty(); }));
  sync_->Stop();
}

// The sections: a wait covers the sections open when it began, not the ones
// opened after.
TEST(LocalWritesTest, WaitCoversOnlyEarlierSections) {
  base::LocalWrites w;
  w.WaitForEarlier();  // none open
  std::optional<base::LocalWrites::Section> early(w.Enter());
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    w.WaitForEarlier();
    done = true;
  });
  ASSERT_TRUE(kovrin::testing::Eventually([&] { return w.Waiting() == 1; }));
  // A section opened while the wait runs does not hold it up.
  std::optional<base::LocalWrites::Section> late(w.Enter());
  EXPECT_FALSE(done.load());
  early.reset();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(w.OpenCount(), 1);
  late.reset();
  EXPECT_EQ(w.OpenCount(), 0);
}

}  // namespace
}  // namespace kovrin::adapter::cluster
