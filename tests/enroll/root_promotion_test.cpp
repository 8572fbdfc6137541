// The first root signer named by a CA's root certificates: which signer a
// certificate names (only its DER subject key counts), what is saved and
// recorded, and that promotions racing in one process, or in two gateways on
// one database and one Redis server, make exactly one root.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "enroll/root_promotion.h"
#include "gateway/root_certs.h"
#include "adapter/cluster/root_guard.h"
#include "json/reader.h"
#include "ledger/ledger.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/capture_sink.h"
#include "support/signer_changes.h"
#include "support/test_env.h"
#include "support/test_units.h"

namespace kovrin::enroll {
namespace {

using adapter::cluster::RootGuard;
using adapter::cluster::RootGuardOptions;
using base::StrCat;
using gateway::testing::RootCert;

// How a signer's key is stored.
enum class KeyForm { kNone, kRaw, kSPKI };

// The defaults describe a pending user with a raw key, so {"a", 0} in a case table is complete.
// The tables fill the fields by position, so their order matters.
struct SignerSpec {
  std::string id;
  int key = -1;  // index into the certificates' keys; -1 with kNone
  KeyForm form = KeyForm::kRaw;
  bool approved = false;
  std::string role = "user";
};

// A certificate as announced: one of the generated ones, or a blob that
// merely carries a key's bytes.
struct CertSpec {
  // Index into the suite's certificates, the same numbering as SignerSpec::key.
  int index = 0;
  bool blob = false;
};

struct Case {
  std::string name;
  std::vector<SignerSpec> signers;  // in registration order
  std::vector<CertSpec> certs;
  std::string promoted;  // "" for nobody
  std::string event;  // the closing log record
};

// Gives each test a fresh SQLite file with a store and a ledger on it, and builds the promotion's
// inputs from short specs. A signer goes into both the database and a registry, because the tests
// compare the two after a promotion.
class RootPromotionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generated once for the suite and shared by its tests. Index 2 is the P-256 key, for the two
    // storage forms of a point; the other three are Ed25519.
    certs_ = new std::vector<RootCert>(gateway::testing::MakeRootCerts({"ed25519", "ed25519", "p256", "ed25519"}));
  }
  static void TearDownTestSuite() { delete certs_; }

  // Also called by hand inside the table loops, so it has to replace all state from the previous
  // round, not just fill in empty members. A failed ASSERT only leaves this function, which is why
  // those loops check HasFatalFailure afterwards.
  void SetUp() override {
    ASSERT_EQ(certs_->size(), 4u) << "python3 with cryptography is needed";
    // The counter gives each round its own file, so signers from an earlier case cannot turn up in
    // the next.
    db_path_ = dir_.Sub(StrCat("gw-", ++opened_, ".db"));
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(db_path_), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // Entries are keyed by registry address and tied to the old units. The next case's registry
    // may well sit at the same address and would otherwise be given the changes of the previous
    // database.
    changes_.clear();
    auto units = kovrin::testing::TestUnits::Open(*db_);
    ASSERT_TRUE(units) << units.error().message();
    units_ = std::move(*units);
    // Borrowed from units_, so both pointers go stale when SetUp replaces it and are set again
    // here.
    store_ = &units_->store();
    ledger_ = &units_->ledger();
  }

  // Saves the signer and then puts the same record in the registry, so memory and database start
  // out equal. The position n becomes the registration time, 1700000000 + n seconds, which settles
  // who counts as registered earlier.
  void Add(adapter::repo::SignerRegistry& reg, const SignerSpec& spec, int n) {
    core::signer::SignerRecord s;
    s.SignerID = spec.id;
    s.Name = "phone " + spec.id;
    s.Role = spec.role;
    s.Approved = spec.approved;
    s.RegisteredAt = base::Time::FromUnix(1700000000 + n, 0);
    // A promotion has to clear this code, so it must not start out empty.
    s.VerificationCode = "0420";
    // A keyless signer has key -1, which must not be used as an index.
    if (spec.form != KeyForm::kNone) {
      const RootCert& c = (*certs_)[spec.key];
      s.KeyType = c.kind;
      s.PublicKey = spec.form == KeyForm::kSPKI ? c.spki : c.raw_key;
    }
    ASSERT_TRUE(store_->InsertSigner(s)) << spec.id;
    reg.Replace(s);
  }

  Bytes Announced(const CertSpec& c) const {
    const RootCert& rc = (*certs_)[c.index];
    if (!c.blob) return rc.cert;
    // Starts with the bytes 30 82, as a DER sequence of that size would, and ends with the real
    // key bytes. Code that merely searched for the key would be fooled by it.
    Bytes b = base::ToBytes("0\x82 looks like a certificate, holds the key: ");
    b.insert(b.end(), rc.raw_key.begin(), rc.raw_key.end());
    return b;
  }

  // The signers' changes of `reg` on this test's units: one per registry,
  // as one gateway has them (with one lane), whichever thread asks first.
  port::SignerChanges& ChangesOf(adapter::repo::SignerRegistry& reg, kovrin::testing::TestUnits* units = nullptr) {
    if (units == nullptr) units = units_.get();
    // Promotions on several threads come through here, and two of them could otherwise both find
    // the slot empty and build it twice.
    std::lock_guard lock(changes_mu_);
    auto& c = changes_[&reg];
    // Held by pointer, so the returned reference stays good when other registries are added; it
    // ends when SetUp clears the map.
    if (!c) c = std::make_unique<kovrin::testing::SignerChangesFor>(reg, *units, units->writes());
    return c->changes();
  }

  RootPromotion Promotion(adapter::repo::SignerRegistry& reg, port::RootGuard& guard, const logging::Logger& log) {
    // The shared_roots member keeps its default here, as one registry serves the whole test. The
    // test with two gateways fills the struct itself to set it.
    return RootPromotion{.signers = reg, .changes = ChangesOf(reg), .guard = guard, .log = log};
  }

  // Returns the PROMOTE entries among the latest 100 of resource type "admin". A test that writes
  // more than that would need a higher limit.
  std::vector<core::ledger::LedgerEntry> Promotes() {
    auto entries = ledger_->QueryRecentByResourceType("admin", 100);
    // ASSERT cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<core::ledger::LedgerEntry> out;
    for (auto& e : *entries) {
      if (e.Action == "PROMOTE") out.push_back(e);
    }
    return out;
  }

  static std::vector<RootCert>* certs_;
  kovrin::testing::TempDir dir_;
  int opened_ = 0;
  std::string db_path_;
  // Declaration order matters: members are destroyed in reverse, so changes_ goes before units_,
  // units_ before the database it was opened on, and the directory last.
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  adapter::repo::Store* store_ = nullptr;   // of units_
  ledger::Ledger* ledger_ = nullptr;        // of units_
  std::mutex changes_mu_;
  std::map<const adapter::repo::SignerRegistry*, std::unique_ptr<kovrin::testing::SignerChangesFor>>
      changes_;  // guarded by changes_mu_
};

std::vector<RootCert>* RootPromotionTest::certs_ = nullptr;

TEST_F(RootPromotionTest, WhichSignerACertificateNames) {
  // In the first case the certificates are tried in announced order: certificate 0 holds b's key,
  // so b wins although a registered earlier. In the second, both signers hold key 0 and
  // registration order decides.
  const std::vector<Case> cases = {
      {"the first certificate that names anyone wins over registry order",
       {{"a", 1}, {"b", 0}},
       {{0}, {1}},
       "b",
       "bootstrap_root_promoted"},
      {"within one certificate the earlier registered signer wins",
       {{"a", 0}, {"b", 0}},
       {{0}},
       "a",
       "bootstrap_root_promoted"},
      {"approved and keyless signers are skipped",
       {{"admin", 0, KeyForm::kRaw, true, "admin"}, {"x", -1, KeyForm::kNone}, {"c", 0}},
       {{0}},
       "c",
       "bootstrap_root_promoted"},
      {"an approved root makes the certificates moot",
       {{"r", 3, KeyForm::kRaw, true, "root"}, {"a", 0}},
       {{0}},
       "",
       "bootstrap_root_exists"},
      {"a root that is not approved does not count", {{"r", 3, KeyForm::kRaw, false, "root"}, {"a", 0}}, {{0}}, "a",
       "bootstrap_root_promoted"},
      {"a blob that holds the key bytes names nobody", {{"a", 0}}, {{0, true}}, "", "bootstrap_no_match"},
      {"a blob first, the real certificate after it", {{"a", 0}}, {{0, true}, {0}}, "a", "bootstrap_root_promoted"},
      {"another key's certificate names nobody", {{"a", 0}}, {{1}}, "", "bootstrap_no_match"},
      {"P-256 stored as a point", {{"p", 2, KeyForm::kRaw}}, {{2}}, "p", "bootstrap_root_promoted"},
      {"P-256 stored as a SubjectPublicKeyInfo", {{"p", 2, KeyForm::kSPKI}}, {{2}}, "p", "bootstrap_root_promoted"},
      {"one certificate twice promotes once", {{"a", 0}, {"b", 0}}, {{0}, {0}}, "a", "bootstrap_root_promoted"},
      {"no certificate at all", {{"a", 0}}, {}, "", "bootstrap_no_match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh database per case
    if (HasFatalFailure()) return;
    adapter::repo::SignerRegistry reg;
    for (size_t i = 0; i < c.signers.size(); ++i) Add(reg, c.signers[i], static_cast<int>(i));
    auto sink = std::make_shared<kovrin::testing::CaptureSink>();
    const logging::Logger log(logging::Level::kDebug, logging::Format::kJSON, sink);
    // With no Redis client in the options, the guard has no other gateway to keep out.
    RootGuard guard({});
    std::vector<Bytes> announced;
    for (const auto& cs : c.certs) announced.push_back(Announced(cs));
    PromoteRootFromCACerts(Promotion(reg, guard, log), announced);

    const auto records = sink->Records();
    ASSERT_FALSE(records.empty());
    // The outcome is the last record written, whatever was logged on the way to it.
    EXPECT_EQ(records.back()["msg"], c.event);
    EXPECT_EQ(records.back()["component"], "bootstrap");

    auto saved = store_->LoadSigners();
    ASSERT_TRUE(saved);
    for (const auto& s : *saved) {
      // An empty name matches no signer, so in those cases each record must equal its registry
      // copy unchanged.
      const bool promoted = s.SignerID == c.promoted;
      const auto live = reg.Get(s.SignerID);
      ASSERT_NE(live, nullptr);
      if (!promoted) {
        EXPECT_EQ(*live, s) << s.SignerID << " is unchanged";
        continue;
      }
      // The saved record is the live one: root, approved, the certificate
      // that named it, no code; approval time, approver and the verified
      // flag as they were.
      EXPECT_EQ(*live, s);
      EXPECT_EQ(s.Role, "root");
      EXPECT_TRUE(s.Approved);
      EXPECT_EQ(s.VerificationCode, "");
      EXPECT_FALSE(s.ApprovedAt.has_value());
      EXPECT_EQ(s.ApprovedBy, "");
      EXPECT_FALSE(s.IdentityCertVerified);
      // Looks up which key the promoted signer was given, since the certificate saved with it must
      // be the one carrying that key.
      int key = 0;
      for (const auto& sp : c.signers) {
        if (sp.id == s.SignerID) key = sp.key;
      }
      const RootCert& named = (*certs_)[key];
      EXPECT_EQ(s.IdentityCert, named.cert);
      auto promoted_log = sink->Records("bootstrap_root_promoted");
      ASSERT_EQ(promoted_log.size(), 1u);
      EXPECT_EQ(promoted_log[0]["signer_id"], s.SignerID);
      EXPECT_EQ(promoted_log[0]["identity_cert_bytes"], named.cert.size());
      auto auto_log = sink->Records("bootstrap_auto_promote");
      ASSERT_EQ(auto_log.size(), 1u);
      EXPECT_EQ(auto_log[0]["name"], "phone " + s.SignerID);
    }
    const auto entries = Promotes();
    if (c.promoted.empty()) {
      EXPECT_TRUE(entries.empty());
      // Skips the second announcement below, which expects a root to exist already.
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ResourceType, "admin");
    EXPECT_EQ(entries[0].ResourceID, c.promoted);
    // The promoted signer is recorded as its own actor, and the entry carries no signatures: the
    // certificate stands behind it, not another signer.
    EXPECT_EQ(entries[0].ActorKeyID, c.promoted);
    EXPECT_EQ(entries[0].ActorRole, "root");
    EXPECT_TRUE(entries[0].Signatures.empty());
    // Compared as text, so the alphabetical order of the JSON keys counts as well. The previous
    // role is "user" in each case that promotes someone.
    EXPECT_EQ(entries[0].Payload, StrCat(R"({"name":"phone )", c.promoted,
                                         R"(","previous_role":"user","target_key_id":")", c.promoted,
                                         R"(","target_role":"root","via":"ca_root_cert"})"));

    // Announced again (or by another CA): a root exists now.
    PromoteRootFromCACerts(Promotion(reg, guard, log), announced);
    EXPECT_EQ(sink->Records().back()["msg"], "bootstrap_root_exists");
    EXPECT_EQ(Promotes().size(), 1u);
  }
}

// Sixteen CAs greet at once, each announcing another pending signer's
// certificate: one root.
TEST_F(RootPromotionTest, ConcurrentAnnouncementsMakeOneRoot) {
  constexpr int kCalls = 16;
  auto many = gateway::testing::MakeRootCerts(std::vector<std::string>(kCalls, "ed25519"));
  ASSERT_EQ(many.size(), static_cast<size_t>(kCalls));
  adapter::repo::SignerRegistry reg;
  // Inserted directly rather than through Add, which can only draw on the suite's four
  // certificates.
  for (int i = 0; i < kCalls; ++i) {
    core::signer::SignerRecord s;
    s.SignerID = StrCat("s-", i);
    s.KeyType = "ed25519";
    s.PublicKey = many[i].raw_key;
    s.RegisteredAt = base::Time::FromUnix(1700000000 + i, 0);
    ASSERT_TRUE(store_->InsertSigner(s));
    reg.Replace(s);
  }
  auto sink = std::make_shared<kovrin::testing::CaptureSink>();
  const logging::Logger log(logging::Level::kInfo, logging::Format::kJSON, sink);
  // One guard and one registry serve all the threads, as in a single gateway.
  RootGuard guard({});
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it. What is captured by
    // reference stays alive until the joins below.
    threads.emplace_back([&, i] { PromoteRootFromCACerts(Promotion(reg, guard, log), {many[i].cert}); });
  }
  for (auto& t : threads) t.join();

  int roots = 0;
  // Counts in memory first and in the database after that; a promotion that reached only one of
  // them would show as a difference.
  for (const auto& s : reg.List()) roots += s->Role == "root" && s->Approved ? 1 : 0;
  EXPECT_EQ(roots, 1);
  auto saved = store_->LoadSigners();
  ASSERT_TRUE(saved);
  roots = 0;
  for (const auto& s : *saved) roots += s.Role == "root" ? 1 : 0;
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(sink->Records("bootstrap_root_promoted").size(), 1u);
  // Of 16 calls one promotes, and the other 15 must each find the root rather than fail or stay
  // silent.
  EXPECT_EQ(sink->Records("bootstrap_root_exists").size(), static_cast<size_t>(kCalls - 1));
  EXPECT_EQ(Promotes().size(), 1u);
}

// Two gateways on one database and one Redis server, each with its own
// registry loaded before anything was promoted, greeted at once: the lock in
// Redis and the second look at the database make one root between them.
TEST_F(RootPromotionTest, TwoGatewaysOnOneRedisMakeOneRoot) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", redis_addr);
  constexpr int kPerGateway = 8;
  auto many = gateway::testing::MakeRootCerts(std::vector<std::string>(2 * kPerGateway, "ed25519"));
  ASSERT_EQ(many.size(), static_cast<size_t>(2 * kPerGateway));
  // A second handle on the same database file plays the other gateway's connection.
  auto db_b = dbx::Open("sqlite", dbx::SQLiteDSN(db_path_), {});
  ASSERT_TRUE(db_b);
  auto units_b = kovrin::testing::TestUnits::Open(**db_b);
  ASSERT_TRUE(units_b) << units_b.error().message();
  adapter::repo::SignerRegistry reg_a, reg_b;
  for (int i = 0; i < 2 * kPerGateway; ++i) {
    core::signer::SignerRecord s;
    s.SignerID = StrCat("s-", i);
    s.KeyType = "ed25519";
    s.PublicKey = many[i].raw_key;
    s.RegisteredAt = base::Time::FromUnix(1700000000 + i, 0);
    ASSERT_TRUE(store_->InsertSigner(s));
    // The row is saved once, but both registries get it. Neither registry is told of a root made
    // through the other, so that has to be learned from the database.
    reg_a.Replace(s);
    reg_b.Replace(s);
  }
  // Both guards must use the same key to exclude each other, and the unique prefix keeps other
  // runs on that server out of it.
  const std::string key = StrCat(kovrin::testing::UniqueRedisPrefix(), ":bootstrap");
  // Each guard gets its own client, so the two share nothing but the Redis key.
  auto guard_for = [&] {
    redis::Options o;
    o.Addr = redis_addr;
    RootGuardOptions g;
    g.redis = std::make_shared<redis::Client>(o);
    g.key = key;
    return std::make_unique<RootGuard>(std::move(g));
  };
  auto guard_a = guard_for();
  auto guard_b = guard_for();
  auto sink = std::make_shared<kovrin::testing::CaptureSink>();
  const logging::Logger log(logging::Level::kInfo, logging::Format::kJSON, sink);
  // Each side names its own store in shared_roots. That is where a root saved by the other gateway
  // shows up while the local registry still lists all signers as pending.
  RootPromotion on_a{
      .signers = reg_a, .changes = ChangesOf(reg_a), .guard = *guard_a, .shared_roots = store_, .log = log};
  RootPromotion on_b{.signers = reg_b,
                     .changes = ChangesOf(reg_b, units_b->get()),
                     .guard = *guard_b,
                     .shared_roots = &(*units_b)->store(),
                     .log = log};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerGateway; ++i) {
    // Even indexes go to gateway A and odd ones to B, eight calls each, so the two compete from
    // the start.
    threads.emplace_back([&, i] { PromoteRootFromCACerts(i % 2 == 0 ? on_a : on_b, {many[i].cert}); });
  }
  for (auto& t : threads) t.join();

  auto saved = store_->LoadSigners();
  ASSERT_TRUE(saved);
  int roots = 0;
  for (const auto& s : *saved) roots += s.Role == "root" ? 1 : 0;
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(sink->Records("bootstrap_root_promoted").size(), 1u);
  EXPECT_EQ(sink->Records("bootstrap_root_exists").size(), static_cast<size_t>(2 * kPerGateway - 1));
  // Waiting for the lock is expected here, but no call may run out of its wait.
  EXPECT_TRUE(sink->Records("bootstrap_guard_failed").empty());
  // The lock is gone once every promotion ended.
  redis::Options o;
  o.Addr = redis_addr;
  redis::Client rc(o);
  auto left = rc.Do({"EXISTS", key});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->integer(), 0);
}

// A guard another gateway holds is waited for, within the wait; a lock that
// stays taken makes the promotion give up rather than guess.
TEST_F(RootPromotionTest, GuardHeldElsewhereIsWaitedForThenRefused) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", redis_addr);
  redis::Options o;
  o.Addr = redis_addr;
  auto rc = std::make_shared<redis::Client>(o);
  const std::string key = StrCat(kovrin::testing::UniqueRedisPrefix(), ":bootstrap");
  // The 60 second expiry far exceeds the 200 ms wait below, so the lock cannot lapse during the
  // attempts, yet it removes itself if the test stops halfway.
  ASSERT_TRUE(rc->Do({"SET", key, "someone-else", "PX", "60000"}));
  RootGuardOptions g;
  g.redis = rc;
  g.key = key;
  g.wait = Duration::Milliseconds(200);
  RootGuard guard(std::move(g));
  auto held = guard.Acquire();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "root guard: held by another gateway");

  adapter::repo::SignerRegistry reg;
  Add(reg, {"a", 0}, 0);
  auto sink = std::make_shared<kovrin::testing::CaptureSink>();
  const logging::Logger log(logging::Level::kInfo, logging::Format::kJSON, sink);
  PromoteRootFromCACerts(Promotion(reg, guard, log), {(*certs_)[0].cert});
  EXPECT_EQ(sink->Records("bootstrap_guard_failed").size(), 1u);
  // Without the guard nothing is changed, even though the certificate names this signer.
  EXPECT_FALSE(reg.Get("a")->Approved);

  // Released by its holder: taken at once, and given back when the hold ends.
  ASSERT_TRUE(rc->Do({"DEL", key}));
  {
    auto mine = guard.Acquire();
    ASSERT_TRUE(mine) << mine.error().message();
    // SET with NX writes only when the key is absent, so a nil reply shows that the guard really
    // holds the key in Redis.
    auto other = rc->Do({"SET", key, "x", "NX"});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->IsNil());
  }
  // The hold ended with the block above, and its end alone must have removed the key.
  auto after = rc->Do({"EXISTS", key});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->integer(), 0);
}

}  // namespace
}  // namespace kovrin::enroll

namespace kovrin::enroll {
namespace {

using adapter::cluster::RootGuard;

// A promotion that cannot be made (its row refused, its entry refused, its
// commit failed) leaves the signer pending in memory as in the database,
// writes no entry, and a later hello promotes it once the database takes it.
TEST_F(RootPromotionTest, APromotionThatCannotBeMadeLeavesTheSignerPending) {
  // Each fault strikes a different step, so a promotion that had already changed memory or written
  // a row by then would be caught.
  const std::vector<std::pair<std::string, std::function<void(kovrin::testing::TestUnits&)>>> faults = {
      {"writes refused", [](kovrin::testing::TestUnits& u) { u.FailNextWrites(); }},
      {"entry refused", [](kovrin::testing::TestUnits& u) { u.FailNextEntry(); }},
      {"commit fails", [](kovrin::testing::TestUnits& u) { u.FailNextCommit(); }},
  };
  for (const auto& [name, fail] : faults) {
    SCOPED_TRACE(name);
    SetUp();
    if (HasFatalFailure()) return;
    adapter::repo::SignerRegistry reg;
    Add(reg, {"a", 0}, 0);
    // A copy, taken before the attempt, to compare both memory and database against.
    const core::signer::SignerRecord before = *reg.Get("a");
    auto sink = std::make_shared<kovrin::testing::CaptureSink>();
    const logging::Logger log(logging::Level::kDebug, logging::Format::kJSON, sink);
    RootGuard guard({});
    const auto head = ledger_->Head();
    ASSERT_TRUE(head);
    // Armed only after Add, whose own insert might otherwise be the write that fails.
    fail(*units_);
    PromoteRootFromCACerts(Promotion(reg, guard, log), {(*certs_)[0].cert});
    EXPECT_EQ(*reg.Get("a"), before);
    auto saved = store_->LoadSigner("a");
    // Two checks in one: the load worked, and it found a row.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, before);
    EXPECT_TRUE(Promotes().empty());
    const auto head_after = ledger_->Head();
    ASSERT_TRUE(head_after);
    // A refused promotion must not leave the ledger with a head it did not have before.
    EXPECT_EQ(head_after->has_value(), head->has_value());
    EXPECT_FALSE(sink->Records("bootstrap_root_save_failed").empty());
    EXPECT_TRUE(sink->Records("bootstrap_root_promoted").empty());

    // The fault covered the first attempt only, so the same certificate now goes through. This
    // also shows that the failure left no guard held and no half-made root behind.
    PromoteRootFromCACerts(Promotion(reg, guard, log), {(*certs_)[0].cert});
    EXPECT_EQ(reg.Get("a")->Role, "root");
    EXPECT_EQ(Promotes().size(), 1u);
  }
}

}  // namespace
}  // namespace kovrin::enroll
