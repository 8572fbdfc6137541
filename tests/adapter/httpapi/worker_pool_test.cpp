#include "adapter/httpapi/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "adapter/httpapi/gate.h"

namespace kovrin::adapter::httpapi {
namespace {

using testing::Gate;

// Polls `pred` for up to 10 s: for what the pool does on its own time.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPoolTest, GrowsInsteadOfQueueingBehindBlockedTasks) {
  WorkerPool pool(2, 64, base::Duration::Seconds(60));
  Gate gate;
  constexpr int kBlocked = 20;  // well above the minimum of 2
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      gate.WaitOpen();
    }));
  }
  // Every blocked task runs at once, and one more still gets a thread.
  ASSERT_TRUE(gate.WaitArrived(kBlocked));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(pool.threads(), static_cast<size_t>(kBlocked + 1));
  EXPECT_TRUE(Eventually([&] { return pool.busy() == static_cast<size_t>(kBlocked); }));
  gate.Open();
  pool.Stop();
  EXPECT_EQ(pool.threads(), 0u);
}

// A burst of short tasks from four threads at once (as the I/O threads
// submit long polls that park) is done by the threads there are: the pool
// grows by one thread per kGrowAfter at the most, and only while the head of
// the line has waited that long. (Growing for every task that came while a
// thread started made this about a hundred threads.)
TEST(WorkerPoolTest, BurstOfShortTasksGrowsThePoolByOneThreadPerIntervalAtMost) {
  WorkerPool pool(2, 1024, base::Duration::Seconds(60));
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 500;
  std::atomic<int> ran{0};
  std::promise<void> all;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (std::chrono::steady_clock::now() < until) {
          }
          if (++ran == kSubmitters * kPerSubmitter) all.set_value();
        }));
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto intervals = static_cast<size_t>(took / WorkerPool::kGrowAfter.chrono());
  EXPECT_LE(pool.threads(), 2 + 1 + intervals) << "after " << intervals << " intervals";
  pool.Stop();
}

TEST(WorkerPoolTest, QueuesOnlyAtTheMaximumAndStopRunsTheQueue) {
  WorkerPool pool(0, 2, base::Duration::Seconds(60));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      gate.WaitOpen();
      ++done;
    }));
  }
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.busy(), 5u);  // two running, three in line
  EXPECT_EQ(gate.arrived(), 2);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(pool.Submit([] {}));  // refused once stopped
  pool.Stop();                       // idempotent
}

TEST(WorkerPoolTest, IdleThreadsAboveTheMinimumEnd) {
  WorkerPool pool(1, 16, base::Duration::Milliseconds(20));
  Gate gate;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      gate.WaitOpen();
    }));
  }
  ASSERT_TRUE(gate.WaitArrived(6));
  EXPECT_GE(pool.threads(), 6u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 1; })) << pool.threads() << " threads";
  // The one left still takes work.
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Hand-overs race with threads going from spinning to sleeping and with
// threads ending: every task must still run exactly once, none may be left
// waiting (a lost wake-up would show as a time-out here).
TEST(WorkerPoolTest, EveryTaskRunsOnceUnderConcurrentSubmitters) {
  WorkerPool pool(1, 64, base::Duration::Milliseconds(2));
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 1000;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        if ((i + s) % 97 == 0) {
          // Now and then one task at a time, after a gap long enough for
          // idle threads to stop spinning or end.
          std::this_thread::sleep_for(std::chrono::microseconds(300 + 700 * (i % 3)));
          std::promise<void> one;
          ASSERT_TRUE(pool.Submit([&] {
            ++ran;
            one.set_value();
          }));
          ASSERT_EQ(one.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
          continue;
        }
        ASSERT_TRUE(pool.Submit([&] { ++ran; }));
      }
    });
  }
  for (auto& t : submitters) t.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), kSubmitters * kPerSubmitter);
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
