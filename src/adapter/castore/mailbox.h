// The mailboxes a waiting request receives its answer through.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/time.h"

namespace kovrin::adapter::castore {

// Holds at most one message. Put never blocks: when the slot is taken, the
// message is dropped, so a waiter receives at most one message.
template <class T>
class Mailbox {
 public:
  void Put(T message) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return;
      slot_ = std::move(message);
    }
    cv_.notify_one();
  }

  // The message, once there, or nullopt after `timeout`.
  std::optional<T> Wait(base::Duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout.chrono(), [&] { return slot_.has_value(); })) return std::nullopt;
    return std::move(slot_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
};

// Collects the outcomes of several tasks, one each, in the order they come.
template <class T>
class Collector {
 public:
  void Put(T outcome) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(outcome));
    }
    cv_.notify_one();
  }

  // The next outcome; blocks until one is there.
  T Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace kovrin::adapter::castore
