/*
 * Drives a freeze Manager through soft freezes and unfreezes and compares the views it gives of a
 * change: its current state, the event handed to the change hook and the recorded event list. The
 * fixture's manager reads a fake clock, so event times can be compared exactly. Further tests
 * cover a manager with no hook, the roles that may act, the JSON form of an event, and threads
 * that freeze and unfreeze one manager at once.
 */
#include "freeze/freeze.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/test_env.h"

namespace kovrin::freeze {
namespace {

using core::access::Role;

// Keeps the hook's state argument beside the event, so a test can check that the two agree.
struct HookCall {
  State state;
  FreezeEvent event;
};

class FreezeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock_ must stay above mgr_, which takes it here.
  // The hook is set in the body, when calls_ exists too.
  FreezeTest() : mgr_(clock_) {
    mgr_.SetOnChange([this](State s, const FreezeEvent& e) { calls_.push_back({s, e}); });
  }
  testing::FakeClock clock_;
  Manager mgr_;
  std::vector<HookCall> calls_;  // the hook runs on the calling thread
};

TEST(FreezeState, Text) {
  EXPECT_EQ(String(State::kNormal), "normal");
  EXPECT_EQ(String(State::kSoftFreeze), "soft_freeze");
  EXPECT_EQ(String(State::kHardFreeze), "hard_freeze");
  EXPECT_EQ(String(static_cast<State>(7)), "unknown");
}

TEST_F(FreezeTest, FreshManagerIsNormal) {
  EXPECT_EQ(mgr_.State(), State::kNormal);
  EXPECT_FALSE(mgr_.IsFrozen());
  EXPECT_FALSE(mgr_.IsHardFrozen());
  // Unfreezing a normal manager is a conflict and leaves no trace: no hook call and no recorded
  // event.
  Status st = mgr_.Unfreeze("s1", "why");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "system is not frozen");
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(mgr_.Events().empty());
}

TEST_F(FreezeTest, SoftFreezeTwiceThenUnfreeze) {
  const Time t0 = clock_.Now();
  ASSERT_TRUE(mgr_.TriggerSoftFreeze("manual", "incident 42").ok());
  clock_.Advance(Duration::Seconds(1));
  // A repeated freeze is neither refused nor merged with the first: it gets its own hook call and
  // event, with its own details.
  ASSERT_TRUE(mgr_.TriggerSoftFreeze("manual", "still").ok());
  EXPECT_EQ(mgr_.State(), State::kSoftFreeze);
  EXPECT_TRUE(mgr_.IsFrozen());
  EXPECT_FALSE(mgr_.IsHardFrozen());
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].state, State::kSoftFreeze);
  // The last field, ActorID, is empty because a freeze names no actor.
  EXPECT_EQ(calls_[0].event, (FreezeEvent{State::kSoftFreeze, "manual", "incident 42", t0, ""}));
  EXPECT_EQ(calls_[1].event.Details, "still");

  clock_.Advance(Duration::Seconds(1));
  ASSERT_TRUE(mgr_.Unfreeze("S", "all clear").ok());
  EXPECT_EQ(mgr_.State(), State::kNormal);
  EXPECT_FALSE(mgr_.IsFrozen());
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].state, State::kNormal);
  // Unfreeze is given an actor and details but no reason, yet its event carries "manual". The
  // clock moved one second twice, hence t0 plus 2.
  const FreezeEvent want{State::kNormal, "manual", "all clear", t0.Add(Duration::Seconds(2)), "S"};
  EXPECT_EQ(calls_[2].event, want);
  const std::vector<FreezeEvent> events = mgr_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], want);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], calls_[i].event);
}

TEST(Freeze, WithoutHook) {
  testing::FakeClock clock;
  Manager m(clock);
  ASSERT_TRUE(m.TriggerSoftFreeze("manual", "x").ok());
  EXPECT_TRUE(m.IsFrozen());
  ASSERT_TRUE(m.Unfreeze("a", "y").ok());
  EXPECT_EQ(m.Events().size(), 2u);
  // A null hook must be accepted, and the next change must not try to call it.
  m.SetOnChange(nullptr);
  ASSERT_TRUE(m.TriggerSoftFreeze("manual", "z").ok());
}

TEST(Freeze, WhoMayFreezeAndUnfreeze) {
  struct Row {
    Role role;
    bool freeze, unfreeze_soft;
  };
  Manager m;
  // CanUnfreeze is asked of a manager in soft freeze, so the last column holds for that state;
  // CanFreeze takes the role alone.
  ASSERT_TRUE(m.TriggerSoftFreeze("manual", "").ok());
  for (const Row& r : {Row{Role::kUser, false, false}, Row{Role::kAdmin, false, false},
                       Row{Role::kSuperAdmin, true, true}, Row{Role::kRoot, true, true}}) {
    EXPECT_EQ(CanFreeze(r.role), r.freeze) << r.role.value();
    EXPECT_EQ(m.CanUnfreeze(r.role), r.unfreeze_soft) << r.role.value();
  }
}

TEST(FreezeEventJSON, StateAsNumber) {
  FreezeEvent e{State::kSoftFreeze, "manual", "x <y>", Time::FromUnix(1767225600), ""};
  EXPECT_EQ(json::Encode(e),
            R"({"state":1,"reason":"manual","details":"x \u003cy\u003e","timestamp":"2026-01-01T00:00:00Z"})");
  e.State = State::kNormal;
  e.ActorID = "S";
  const std::string js = json::Encode(e);
  EXPECT_EQ(
      js,
      R"({"state":0,"reason":"manual","details":"x \u003cy\u003e","timestamp":"2026-01-01T00:00:00Z","actor_id":"S"})");
  // Decoding must turn the number 0 back into a state and undo the escapes for the events to be
  // equal.
  auto back = json::Decode<FreezeEvent>(js);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
}

// The hook runs under the manager's write lock, so concurrent changes reach it
// one at a time and in the order they took the lock: every unfreeze it sees
// follows a freeze, and its calls match the recorded events one for one.
TEST(FreezeConcurrency, HookSeesChangesInLockOrder) {
  testing::FakeClock clock;
  Manager m(clock);
  std::vector<HookCall> seen;  // written only by the hook, serialised by the manager's lock
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  m.SetOnChange([&](State s, const FreezeEvent& e) {
    // fetch_add returns the earlier value, so anything but 0 means another call is still inside
    // the hook.
    if (inside.fetch_add(1) != 0) overlap = true;
    seen.push_back({s, e});
    inside.fetch_sub(1);
  });
  std::atomic<int> ok_freezes{0}, ok_unfreezes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Even threads freeze and odd ones unfreeze, four of each. Just the successes are counted,
        // since an unfreeze that finds the manager normal fails and never reaches the hook.
        if (t % 2 == 0) {
          if (m.TriggerSoftFreeze("manual", "t").ok()) ok_freezes.fetch_add(1);
        } else {
          if (m.Unfreeze("a" + std::to_string(t), "u").ok()) ok_unfreezes.fetch_add(1);
        }
        (void)m.IsFrozen();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  ASSERT_EQ(seen.size(), static_cast<size_t>(ok_freezes.load() + ok_unfreezes.load()));
  const std::vector<FreezeEvent> events = m.Events();
  ASSERT_EQ(events.size(), seen.size());
  // Starting from normal makes an unfreeze as the very first call fail the check below.
  State prev = State::kNormal;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, events[i]);
    EXPECT_EQ(seen[i].state, seen[i].event.State);
    // An unfreeze is only possible from a frozen state.
    if (seen[i].state == State::kNormal) {
      EXPECT_EQ(prev, State::kSoftFreeze) << i;
    }
    prev = seen[i].state;
  }
  EXPECT_EQ(m.State(), prev);
}

}  // namespace
}  // namespace kovrin::freeze
