// The tracker's wait table alone, on a manual scheduler and a fake clock:
// which revision each way of changing one takes, whether it wakes a parked
// wait, and whether it moves the time of the latest change.
#include "adapter/cluster/wait_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "adapter/cluster/manual_scheduler.h"
#include "support/test_env.h"

namespace kovrin::adapter::cluster {
namespace {

using base::Duration;

TEST(WaitTable, EachChangeTakesItsRevisionWakesAndDates) {
  struct Case {
    const char* name;
    std::function<void(WaitTable&, int64_t start)> change;
    int64_t want;      // the revision afterwards, relative to the start value
    bool wakes;        // the parked wait on the kind is answered woken
    bool dated;        // the time of the latest change moves to the clock's
  };
  const Case cases[] = {
      {"bump counts one", [](WaitTable& t, int64_t) { (void)t.Bump("approval", base::Time::FromUnix(1767225700)); },
       1, true, false},
      {"bump to a lower count still counts one",
       [](WaitTable& t, int64_t s) { (void)t.BumpTo("approval", s - 5, base::Time::FromUnix(1767225700)); }, 1, true,
       false},
      {"bump to a higher count takes it",
       [](WaitTable& t, int64_t s) { (void)t.BumpTo("approval", s + 7, base::Time::FromUnix(1767225700)); }, 7, true,
       false},
      {"raise above", [](WaitTable& t, int64_t s) { EXPECT_TRUE(t.Raise("approval", s + 3)); }, 3, true, true},
      {"raise to the same is nothing", [](WaitTable& t, int64_t s) { EXPECT_FALSE(t.Raise("approval", s)); }, 0, false,
       false},
      {"adopt a lower wakes anyway", [](WaitTable& t, int64_t s) { t.Adopt("approval", s - 1); }, 0, true, true},
      {"wake without a stored revision", [](WaitTable& t, int64_t) { t.Wake("approval", 0); }, 0, true, false},
      {"wake with a higher stored revision", [](WaitTable& t, int64_t s) { t.Wake("approval", s + 2); }, 2, true, true},
      {"load sets lower and wakes nobody", [](WaitTable& t, int64_t s) { t.Load("approval", s - 9); }, -9, false, false},
      {"another kind wakes nobody", [](WaitTable& t, int64_t) { t.Wake("admin", 0); }, 0, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovrin::testing::FakeClock clock;
    testing::ManualScheduler sched;
    WaitTable table(clock, sched);
    table.SetSettleWindow(Duration());
    const port::ChangeSnapshot before = table.Current();
    const int64_t start = before.Revisions.at("approval");
    std::optional<port::WaitOutcome> answer;
    (void)table.WaitAsync({{"approval", start}}, Duration::Seconds(30), [&](port::WaitOutcome o) { answer = o; });
    ASSERT_EQ(table.WaiterCount(), 1);
    clock.Advance(Duration::Seconds(5));
    c.change(table, start);
    const port::ChangeSnapshot after = table.Current();
    EXPECT_EQ(after.Revisions.at("approval"), start + c.want);
    EXPECT_EQ(answer.has_value() && answer->Woken, c.wakes);
    if (c.wakes) {
      EXPECT_EQ(answer->Revisions->at("approval"), start + c.want);
    }
    if (c.dated) {
      EXPECT_EQ(after.LatestChange, clock.Now().UTC());
    } else if (c.want == 0 || c.want == -9) {
      EXPECT_EQ(after.LatestChange, before.LatestChange);
    }
    // The hold ends a wait nobody woke, not woken.
    sched.Advance(Duration::Seconds(30));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(table.WaiterCount(), 0);
  }
}

TEST(WaitTable, CloseAnswersParkedAndLaterWaitsAtOnce) {
  kovrin::testing::FakeClock clock;
  testing::ManualScheduler sched;
  WaitTable table(clock, sched);
  const int64_t start = table.Current().Revisions.at("approval");
  std::optional<port::WaitOutcome> parked, later;
  (void)table.WaitAsync({{"approval", start}}, Duration::Seconds(30), [&](port::WaitOutcome o) { parked = o; });
  EXPECT_TRUE(table.Close());
  EXPECT_FALSE(table.Close());
  ASSERT_TRUE(parked.has_value());
  EXPECT_TRUE(parked->Woken);
  (void)table.WaitAsync({{"approval", start}}, Duration::Seconds(30), [&](port::WaitOutcome o) { later = o; });
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->Woken);
  EXPECT_EQ(table.WaiterCount(), 0);
}

}  // namespace
}  // namespace kovrin::adapter::cluster
