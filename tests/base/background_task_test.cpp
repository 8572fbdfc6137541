// The background task: one start, a stop that asks and joins, safe twice and
// from several threads at once, a stop from the body itself, and a stop
// before the start that keeps the body from ever running.
#include "base/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kovrin::base {
namespace {

// Waits on the token until a stop is asked, then counts its end.
struct Body {
  std::atomic<int> runs = 0;
  std::atomic<int> ended = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false;  // guarded by mu
  void operator()(std::stop_token stop) {
    ++runs;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
};

TEST(BackgroundTask, StartsOnceStopJoinsAndIsIdempotent) {
  Body body;
  BackgroundTask task;
  EXPECT_FALSE(task.Running());
  ASSERT_TRUE(task.Start([&](std::stop_token st) { body(std::move(st)); }));
  EXPECT_FALSE(task.Start([&](std::stop_token st) { body(std::move(st)); }));
  EXPECT_TRUE(task.Running());
  body.WaitEntered();
  task.Stop();
  // Stop returned only once the body had ended.
  EXPECT_EQ(body.ended.load(), 1);
  EXPECT_FALSE(task.Running());
  task.Stop();
  EXPECT_FALSE(task.Start([&](std::stop_token st) { body(std::move(st)); }));
  EXPECT_EQ(body.runs.load(), 1);
}

TEST(BackgroundTask, EveryConcurrentStopWaitsForTheEnd) {
  for (int round = 0; round < 50; ++round) {
    Body body;
    BackgroundTask task;
    ASSERT_TRUE(task.Start([&](std::stop_token st) { body(std::move(st)); }));
    body.WaitEntered();
    std::atomic<int> early = 0;
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&] {
        task.Stop();
        if (body.ended.load() != 1) ++early;
      });
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(early.load(), 0) << "round " << round;
  }
}

TEST(BackgroundTask, StopBeforeStartAndFromTheBody) {
  {
    BackgroundTask task;
    task.Stop();
    std::atomic<bool> ran = false;
    EXPECT_FALSE(task.Start([&](std::stop_token) { ran = true; }));
    EXPECT_FALSE(ran.load());
  }
  {
    std::atomic<bool> saw_stop = false;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    BackgroundTask task;
    ASSERT_TRUE(task.Start([&](std::stop_token st) {
      task.Stop();  // asks, cannot join itself
      saw_stop = st.stop_requested();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    lock.unlock();
    EXPECT_TRUE(saw_stop.load());
    task.Stop();  // joins from here
  }
  {
    // The destructor stops and joins a task nobody stopped.
    Body body;
    {
      BackgroundTask task;
      ASSERT_TRUE(task.Start([&](std::stop_token st) { body(std::move(st)); }));
      body.WaitEntered();
    }
    EXPECT_EQ(body.ended.load(), 1);
  }
}

}  // namespace
}  // namespace kovrin::base
