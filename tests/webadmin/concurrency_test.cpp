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
  EXPECT_EQ(w_->AllEntries().size(), static_cast<size_t>(kRounds));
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

// revoke_signer checks the target's rank on the live record, once it has the
// admin lane: a signer raised to root, or to the approver's own rank, after
// the approval was described and while the approval waits for the change
// before it, is refused and stays.
TEST_F(PromoteRaceTest, RevokeChecksTheRecordItRemoves) {
  struct Case {
    const char* raised_to;
    std::pair<int, std::string> refusal;
  } cases[] = {
      {"root", {403, "cannot revoke root signer"}},
      {"super_admin", {403, "super_admin cannot revoke a super_admin signer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raised_to);
    w_->SetRole("user-1", "user");
    ASSERT_TRUE(w_->Propose("revoke_signer", "super-1", {{"signer_id", "user-1"}}));
    Result<ActionResult> r = Error("not run");
    std::thread approval;
    {
      // The change before it: the raise, made while it holds the lane.
      auto hold = w_->lane_->Enter();
      ASSERT_TRUE(hold);
      std::atomic<bool> started{false};
      approval = std::thread([&] {
        started = true;
        r = w_->Approve("revoke_signer", "super-1", {{"signer_id", "user-1"}});
      });
      while (!started.load()) std::this_thread::yield();
      SignerRecord raised = w_->Signer("user-1");
      raised.Role = c.raised_to;
      EXPECT_TRUE(w_->store_->SaveSigner(raised));
      w_->SetRole("user-1", c.raised_to);
    }
    approval.join();
    EXPECT_EQ(Refusal(r), c.refusal);
    ASSERT_NE(w_->signers_.Get("user-1"), nullptr) << "a " << c.raised_to << " signer was revoked";
    EXPECT_EQ(w_->Signer("user-1").Role, c.raised_to);
  }
  EXPECT_TRUE(w_->AllEntries().empty());
  // Unraised, the same approval removes the signer.
  w_->SetRole("user-1", "user");
  auto r = w_->Approve("revoke_signer", "super-1", {{"signer_id", "user-1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w_->signers_.Get("user-1"), nullptr);
  EXPECT_EQ(w_->AllEntries().size(), 1u);
}

// A super_admin revokes a user while root raises it to super_admin, both
// for real on other threads: one of the two wins, never both.
TEST_F(PromoteRaceTest, RevokeAndARacingPromotionNeverBothSucceed) {
  const SignerRecord original = w_->Signer("user-1");
  for (int round = 0; round < 50; ++round) {
    // The signer as it was, stored and in memory.
    ASSERT_TRUE(w_->store_->DeleteSigner(original.SignerID));
    ASSERT_TRUE(w_->store_->InsertSigner(original));
    w_->signers_.Replace(original);
    std::atomic<int> go{0};
    Result<ActionResult> promoted = Error("not run");
    Result<ActionResult> revoked = Error("not run");
    std::thread up([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      promoted = w_->Approve("promote", "root-1", {{"target_key_id", "user-1"}, {"target_role", "super_admin"}});
    });
    std::thread out([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      revoked = w_->Approve("revoke_signer", "super-1", {{"signer_id", "user-1"}});
    });
    up.join();
    out.join();
    ASSERT_FALSE(promoted.ok() && revoked.ok()) << "round " << round << ": a super_admin was revoked by its peer";
    ASSERT_TRUE(promoted.ok() || revoked.ok()) << "round " << round;
    if (revoked.ok()) {
      EXPECT_EQ(w_->signers_.Get("user-1"), nullptr);
    } else {
      EXPECT_EQ(w_->Signer("user-1").Role, "super_admin");
    }
  }
}

}  // namespace
}  // namespace kovrin::webadmin::testing
