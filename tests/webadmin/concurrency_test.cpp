// promote changes a live signer record that other tasks read at the same
// time: readers see one role or the other, and the rank check holds against
// a change made between the check and the write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "webadmin/world.h"

namespace kovrin::webadmin::testing {
namespace {

class PromoteRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir_.Sub("race.db")), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    w_ = std::make_unique<World>(*db_, dir_.path().string());
  }
  kovrin::testing::TempDir dir_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<World> w_;
};

TEST_F(PromoteRaceTest, ReadersSeeWholeRoles) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto s = w_->signers_.Get("user-1");
        if (!s || (s->Role != "user" && s->Role != "admin")) bad.fetch_add(1);
        auto d = w_->Propose("promote", "super-1", {{"target_key_id", "user-1"}, {"target_role", "admin"}});
        if (!d) bad.fetch_add(1);
      }
    });
  }
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    auto r = w_->Approve("promote", "root-1", {{"target_key_id", "user-1"}, {"target_role", i % 2 ? "user" : "admin"}});
    ASSERT_TRUE(r) << r.error().message();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(w_->audit_.Entries().size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(w_->Signer("user-1").Role, "user");
}

// root raises the target to super_admin while a super_admin lowers it to
// admin: whatever the order, a super_admin never changes a super_admin, so
// the target always ends as super_admin.
TEST_F(PromoteRaceTest, RankIsCheckedOnTheRecordThatIsReplaced) {
  for (int round = 0; round < 50; ++round) {
    w_->SetRole("user-1", "user");
    std::atomic<int> go{0};
    std::thread up([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      static_cast<void>(w_->Approve("promote", "root-1", {{"target_key_id", "user-1"}, {"target_role", "super_admin"}}));
    });
    std::thread down([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      static_cast<void>(w_->Approve("promote", "super-1", {{"target_key_id", "user-1"}, {"target_role", "admin"}}));
    });
    up.join();
    down.join();
    ASSERT_EQ(w_->Signer("user-1").Role, "super_admin") << "round " << round;
  }
}

}  // namespace
}  // namespace kovrin::webadmin::testing
