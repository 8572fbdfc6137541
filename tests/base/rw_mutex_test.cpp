// The reader-writer lock: exclusion with more threads than reader slots, a
// waiting writer ahead of new readers, writers that overlapping readers cannot
// starve, and re-entry by the writer caught instead of hanging.
#include "base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kovrin::base {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// More threads than the lock has reader slots, so slots are shared.
TEST(RWMutex, WritersExcludeEveryoneReadersOnlyWriters) {
  constexpr int kWriters = 4, kReaders = 28, kRounds = 2000;
  RWMutex mu;
  int64_t a = 0, b = 0;  // guarded by mu; a writer keeps them equal
  std::atomic<int> readers_inside = 0, max_readers_inside = 0, torn = 0;
  std::atomic<bool> writer_saw_reader = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mu);
        if (readers_inside.load() != 0) writer_saw_reader = true;
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mu);
        const int inside = readers_inside.fetch_add(1) + 1;
        int seen = max_readers_inside.load();
        while (inside > seen && !max_readers_inside.compare_exchange_weak(seen, inside)) {
        }
        if (a != b) ++torn;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, int64_t{kWriters} * kRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(writer_saw_reader);
}

// A new reader is turned away while a writer waits, even though only readers
// hold the lock; glibc's std::shared_mutex would let it in.
TEST(RWMutex, WaitingWriterGoesBeforeNewReaders) {
  RWMutex mu;
  std::atomic<bool> writer_in = false;
  std::future<void> writer;  // joined after `reading` lets go, also on a failed assertion
  std::shared_lock reading(mu);
  writer = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    writer_in = true;
  });
  // The writer has raised its flag once a try for reading fails.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool turned_away = false;
  while (!turned_away && std::chrono::steady_clock::now() < deadline) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      turned_away = true;
    }
  }
  ASSERT_TRUE(turned_away) << "a waiting writer did not hold off new readers";
  EXPECT_FALSE(writer_in) << "the writer got in beside a reader";
  EXPECT_FALSE(mu.try_lock()) << "a second writer beside a reader";

  reading.unlock();
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready) << "the last reader's release did not let the writer in";
  EXPECT_TRUE(writer_in);
  ASSERT_TRUE(mu.try_lock_shared()) << "readers get in again once the writer is done";
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

// Readers that hand the lock on among them, so that one of them holds it at
// every moment: a writer still gets in, again and again.
TEST(RWMutex, OverlappingReadersDoNotStarveAWriter) {
  constexpr int kReaders = 6, kWrites = 200;
  RWMutex mu;
  std::atomic<bool> stop = false;
  std::atomic<int> inside = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        inside.fetch_add(1);
        // Let go once another reader is in, or after a while: a lock that
        // turns new readers away leaves this one alone in there.
        for (int spin = 0; spin < 20000 && inside.load() < 2; ++spin) {
        }
        inside.fetch_sub(1);
      }
    });
  }
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kWrites; ++i) {
      std::unique_lock lock(mu);
    }
  });
  const auto status = writer.wait_for(kWait);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(status, std::future_status::ready) << "the writer was starved by overlapping readers";
}

TEST(RWMutexDeathTest, ReentryByTheWriterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RWMutex mu;
        std::unique_lock lock(mu);
        std::shared_lock again(mu);
      },
      "RWMutex taken again by the thread that holds it for writing");
  EXPECT_DEATH(
      {
        RWMutex mu;
        std::unique_lock lock(mu);
        std::unique_lock again(mu);
      },
      "RWMutex taken again by the thread that holds it for writing");
  // After unlock the same thread may take it again, in either mode.
  RWMutex mu;
  mu.lock();
  mu.unlock();
  mu.lock_shared();
  mu.unlock_shared();
  mu.lock();
  mu.unlock();
}

}  // namespace
}  // namespace kovrin::base
