/*
 * Checks a store that answers policy lookups from an in-memory copy of a table shared between
 * gateways. Two stores on separate connections play two gateways: a write through one shows there
 * at once, while the other finds it only by reloading once its copy is past an age limit. The
 * tests move time with a fake clock. A wrapper around the database makes queries fail, or runs
 * code between a read and its return, to stage reloads that fail or finish late.
 */
#include "adapter/repo/client_policy_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repo_fixture.h"

namespace kovrin::adapter::repo {
namespace {

using core::device::ClientPolicy;
using testing::DBFixture;

// Passes every call through; can run something of the test's own right after
// one query has read its rows and before they are handed back.
class InterposedDB final : public dbx::DB {
 public:
  explicit InterposedDB(dbx::DB& inner) : inner_(inner) {}
  std::function<void()> after_next_query;
  bool fail_queries = false;

  dbx::Dialect Dialect() const override { return inner_.Dialect(); }
  Result<int64_t> Exec(std::string_view sql, std::span<const dbx::Arg> args) override { return inner_.Exec(sql, args); }
  Result<dbx::Rows> Query(std::string_view sql, std::span<const dbx::Arg> args) override {
    // Refuses before the inner database is asked. Exec and WithTx do not look at this flag, so a
    // write still goes through while plain queries fail.
    if (fail_queries) return Error("query refused");
    auto rows = inner_.Query(sql, args);
    // The hook is emptied before it runs, so a query made from inside it passes straight through
    // instead of starting the hook again without end.
    if (auto hook = std::exchange(after_next_query, nullptr)) hook();
    return rows;
  }
  Status ExecScript(std::string_view script) override { return inner_.ExecScript(script); }
  Status WithTx(const std::function<Status(dbx::Tx&)>& fn) override { return inner_.WithTx(fn); }
  Status WithSchemaLock(const std::function<Status(dbx::Executor&)>& fn) override {
    return inner_.WithSchemaLock(fn);
  }
  Status Ping() override { return inner_.Ping(); }
  Status Close() override { return inner_.Close(); }

 private:
  dbx::DB& inner_;
};

// Both times are whole seconds in UTC, the form the store keeps, so a policy read back can be
// compared with == against a fresh one from here.
ClientPolicy Policy(std::string component, std::string min_version) {
  ClientPolicy p;
  p.Component = std::move(component);
  p.MinVersion = std::move(min_version);
  p.Deadline = Time::FromCivil(2026, 6, 1, 0, 0, 0);
  p.Reason = "CVE fix — please update";
  p.SetBy = "admin-1";
  p.SetAt = Time::FromCivil(2026, 1, 2, 3, 4, 5);
  return p;
}

class ClientPolicyStoreTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // A fatal failure or skip in the base SetUp ends only that function, so without this check the
    // lines below would go on to use a database that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = Open(*db_);
    ASSERT_NE(store_, nullptr);
    other_db_ = Connect();
    other_ = Open(*other_db_);  // a second gateway on the same table
    ASSERT_NE(other_, nullptr);
  }

  // Every store opened here reports into the one topics_ list, so a test clears it when earlier
  // changes would blur what it checks.
  std::unique_ptr<ClientPolicyStore> Open(dbx::DB& db) {
    auto s = NewClientPolicyStore(db, clock_);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetOnChange([this](std::string_view topic) { topics_.emplace_back(topic); });
    return std::move(*s);
  }

  kovrin::testing::FakeClock clock_;
  std::unique_ptr<ClientPolicyStore> store_;
  std::unique_ptr<dbx::DB> other_db_;
  std::unique_ptr<ClientPolicyStore> other_;
  std::vector<std::string> topics_;
};

TEST_P(ClientPolicyStoreTest, ChangesHereAreSeenAtOnce) {
  EXPECT_FALSE(store_->ClientPolicy("zor-cli"));
  ASSERT_TRUE(store_->SetClientPolicy(Policy("zor-cli", "1.4.0")));
  EXPECT_EQ(store_->ClientPolicy("zor-cli"), Policy("zor-cli", "1.4.0"));
  EXPECT_EQ(topics_, std::vector<std::string>{"client_policy"});

  ASSERT_TRUE(store_->SetClientPolicy(Policy("zor-cli", "1.5.0")));  // replaces
  EXPECT_EQ(store_->ClientPolicy("zor-cli")->MinVersion, "1.5.0");
  ASSERT_TRUE(store_->ClearClientPolicy("zor-cli"));
  EXPECT_FALSE(store_->ClientPolicy("zor-cli"));
  ASSERT_TRUE(store_->ClearClientPolicy("zor-client"));  // none set: still a change
  EXPECT_EQ(topics_.size(), 4u);
}

TEST_P(ClientPolicyStoreTest, TimesAreKeptInUTCWholeSeconds) {
  ClientPolicy p = Policy("zor-client", "2.0");
  // 08:30 at +05:30 is 03:00 in UTC, and the extra quarter second is dropped, which gives the
  // stored text 2026-06-01T03:00:00Z.
  p.Deadline = Time::FromCivil(2026, 6, 1, 8, 30, 0, 250000000, 5 * 3600 + 1800);  // +05:30
  ASSERT_TRUE(store_->SetClientPolicy(p));
  auto got = store_->ClientPolicy("zor-client");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Deadline.Equal(p.Deadline.Truncate(Duration::Seconds(1))));
  EXPECT_EQ(got->Deadline.OffsetSeconds(), 0);
  auto row = db_->QueryRow("SELECT deadline FROM client_policy WHERE component = 'zor-client'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->As<std::string>(0).value(), "2026-06-01T03:00:00Z");
}

TEST_P(ClientPolicyStoreTest, OtherGatewaysChangesShowAfterThirtySeconds) {
  EXPECT_FALSE(store_->ClientPolicy("zor-cli"));  // loaded at start, empty
  ASSERT_TRUE(other_->SetClientPolicy(Policy("zor-cli", "3.0")));
  // A lookup reloads only when the copy is older than the limit: an age equal to it is still
  // answered from memory, one nanosecond more is not.
  clock_.Advance(kClientPolicyMaxAge);
  EXPECT_FALSE(store_->ClientPolicy("zor-cli"));  // exactly 30 s: still the copy
  clock_.Advance(Duration::Nanoseconds(1));
  EXPECT_EQ(store_->ClientPolicy("zor-cli"), Policy("zor-cli", "3.0"));
  // The reload started a new 30 seconds.
  ASSERT_TRUE(other_->ClearClientPolicy("zor-cli"));
  // Exactly 30 s after that reload, so the cleared policy still shows; the second added below
  // makes the copy 31 s old and the next lookup reloads.
  clock_.Advance(Duration::Seconds(30));
  EXPECT_TRUE(store_->ClientPolicy("zor-cli"));
  clock_.Advance(Duration::Seconds(1));
  EXPECT_FALSE(store_->ClientPolicy("zor-cli"));
}

TEST_P(ClientPolicyStoreTest, DatabaseDownKeepsAnsweringFromTheCopy) {
  auto db = Connect();
  auto store = Open(*db);
  ASSERT_TRUE(store->SetClientPolicy(Policy("zor-cli", "1.0")));
  topics_.clear();
  ASSERT_TRUE(db->Close());
  for (int i = 0; i < 3; ++i) {
    // Past the limit in each round, so every lookup has reason to reload; the failure must neither
    // empty the copy nor reach the caller.
    clock_.Advance(Duration::Seconds(31));
    EXPECT_EQ(store->ClientPolicy("zor-cli"), Policy("zor-cli", "1.0"));
  }
  EXPECT_FALSE(store->Reload());
  auto set = store->SetClientPolicy(Policy("zor-cli", "2.0"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "save client policy: dbx: database is closed");
  auto clear = store->ClearClientPolicy("zor-cli");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message(), "clear client policy: dbx: database is closed");
  EXPECT_TRUE(topics_.empty());

  // A new store has no copy to fall back on, so opening one fails outright.
  auto refused = NewClientPolicyStore(*db, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "init client policy schema: dbx: database is closed");
}

TEST_P(ClientPolicyStoreTest, FailedReloadAfterWriteIsReportedWithoutHook) {
  InterposedDB db(*db_);
  auto store = Open(db);
  topics_.clear();
  db.fail_queries = true;  // the write lands, the reload after it fails
  auto st = store->SetClientPolicy(Policy("zor-cli", "1.0"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "load client policy: query refused");
  EXPECT_TRUE(topics_.empty());
  EXPECT_FALSE(store->ClientPolicy("zor-cli"));  // the copy from before
  db.fail_queries = false;
  clock_.Advance(Duration::Seconds(31));
  EXPECT_EQ(store->ClientPolicy("zor-cli"), Policy("zor-cli", "1.0"));  // it was stored
}

TEST_P(ClientPolicyStoreTest, SlowStaleReloadDoesNotHideAChangeMadeHere) {
  InterposedDB db(*db_);
  auto store = Open(db);
  clock_.Advance(Duration::Seconds(31));
  // The lookup's reload has read the table (no policy yet) when this gateway
  // stores a policy and reloads; the slow reload finishes afterwards.
  db.after_next_query = [&] { ASSERT_TRUE(store->SetClientPolicy(Policy("zor-cli", "9.9"))); };
  (void)store->ClientPolicy("zor-cli");
  // The clock has stood still since the save, so no further reload is due to repair the copy: had
  // the older, empty rows replaced it, this lookup would find nothing.
  EXPECT_EQ(store->ClientPolicy("zor-cli"), Policy("zor-cli", "9.9"));
}

KOVRIN_REPO_BACKENDS(ClientPolicyStoreTest);

}  // namespace
}  // namespace kovrin::adapter::repo
