// The process-wide bound on parked long polls. A held request costs its
// connection's buffers and a tracker waiter but no thread, so the bound is
// on memory: every change feed of the process takes its holds from one gate,
// and past the bound a poll is refused (429 with "Retry-After") instead of
// parked.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace kovrin::adapter::httpapi {

// The holds one gateway process parks at most.
inline constexpr size_t kMaxProcessHolds = 10000;

// Thread-safe. Acquire gives a release that takes effect once however often
// it is called, or an empty function when the gate is full.
class HoldGate {
 public:
  explicit HoldGate(size_t cap) : cap_(cap) {}
  HoldGate(const HoldGate&) = delete;
  HoldGate& operator=(const HoldGate&) = delete;

  std::function<void()> Acquire() {
    size_t n = held_.load(std::memory_order_relaxed);
    do {
      if (n >= cap_) return {};
    } while (!held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [this, once] {
      if (!once->exchange(true, std::memory_order_acq_rel)) held_.fetch_sub(1, std::memory_order_relaxed);
    };
  }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  std::atomic<size_t> held_{0};
};

// The one gate of the process, with kMaxProcessHolds.
inline HoldGate& ProcessHolds() {
  static HoldGate gate(kMaxProcessHolds);
  return gate;
}

}  // namespace kovrin::adapter::httpapi
