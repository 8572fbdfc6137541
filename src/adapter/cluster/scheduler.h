// Timers for the change tracker's parked waits: one thread runs every due
// callback, so ten thousand parked long polls cost ten thousand entries and
// no more threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/background_task.h"
#include "base/time.h"

namespace kovrin::adapter::cluster {

// Runs callbacks after a delay. Thread-safe.
class Scheduler {
 public:
  using Id = uint64_t;
  virtual ~Scheduler() = default;
  // Runs `fn` once `delay` has passed (at once for a delay of 0 or less, but
  // never on the caller's thread). Ids are never 0.
  virtual Id After(base::Duration delay, std::function<void()> fn) = 0;
  // Drops a callback that has not started; false when it has started, run
  // or was never scheduled.
  virtual bool Cancel(Id id) = 0;
};

// The real scheduler: one thread, callbacks in deadline order (ties in the
// order scheduled), each run without any lock held.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  // Stop().
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  Id After(base::Duration delay, std::function<void()> fn) override;
  bool Cancel(Id id) override;
  // Drops what is pending and ends the thread once a callback under way has
  // returned; callbacks scheduled later never run. Idempotent; not from a
  // callback.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, Id>;
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;      // guarded by mu_
  std::unordered_map<Id, Clock::time_point> when_;  // guarded by mu_: the deadline of each queued id
  Id next_id_ = 0;                                  // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  base::BackgroundTask thread_;  // last: stopped and joined before the fields above go
};

}  // namespace kovrin::adapter::cluster
