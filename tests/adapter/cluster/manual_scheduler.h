// A scheduler whose time moves only when the test says so: Advance runs the
// callbacks that fall due, in deadline order, on the test's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "adapter/cluster/scheduler.h"

namespace kovrin::adapter::cluster::testing {

// Keeps callbacks in a map ordered by deadline, then id, so the first entry is the next due and
// equal deadlines run in the order they were added. Advance takes entries off one at a time,
// moving the clock with them.
class ManualScheduler final : public Scheduler {
 public:
  Id After(base::Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const Id id = ++next_;
    // A negative delay counts as zero; even then the callback runs from Advance, not here.
    const int64_t at = now_ + (delay.Nanoseconds() > 0 ? delay.Nanoseconds() : 0);
    queue_.emplace(std::pair{at, id}, std::move(fn));
    return id;
  }
  bool Cancel(Id id) override {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }
  void Advance(base::Duration d) {
    int64_t target;
    {
      std::lock_guard lock(mu_);
      target = now_ + d.Nanoseconds();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || queue_.begin()->first.first > target) {
          now_ = target;
          return;
        }
        // Set to the deadline, not the target: under a first Advance of 50 ms, a callback due at
        // 30 ms that asks for 10 ms more is queued at 40 ms and still runs in this call.
        now_ = queue_.begin()->first.first;
        fn = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
      }
      // Runs without the lock, as fn may call After or Cancel, which take it.
      fn();
    }
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  int64_t now_ = 0;
  Id next_ = 0;
  std::map<std::pair<int64_t, Id>, std::function<void()>> queue_;
};

}  // namespace kovrin::adapter::cluster::testing
