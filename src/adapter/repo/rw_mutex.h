// The reader/writer lock of the registries.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace kovrin::adapter::repo {

// A reader/writer lock built for many short reads and few short writes.
//
// Readers announce themselves in one of kSlots counters, each on a cache line
// of its own, chosen once per thread; so readers on different cores do not
// fight over one shared lock word, as they do with std::shared_mutex, and
// lookups scale with the number of cores. A writer raises a flag, which turns
// new readers away, and waits until every counter is zero: a waiting writer
// gets in before new readers (glibc's std::shared_mutex lets a steady stream of
// readers starve writers). Writers are serialised by a plain mutex.
//
// Meets what std::unique_lock and std::shared_lock need. Not re-entrant in
// either mode: a thread that holds it must not take it again, not even shared
// (a waiting writer would block the second read forever).
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock_shared() {
    std::atomic<int>& readers = slots_[SlotOfThisThread()].readers;
    while (true) {
      // Announce, then look for a writer; the writer raises its flag, then
      // looks for readers. With sequentially consistent order at least one of
      // the two sees the other.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_seq_cst);
      readers.notify_all();
      writer_.wait(true, std::memory_order_seq_cst);
    }
  }

  void unlock_shared() {
    std::atomic<int>& readers = slots_[SlotOfThisThread()].readers;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst)) readers.notify_all();
  }

  void lock() {
    writer_mu_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (int n = slot.readers.load(std::memory_order_seq_cst); n != 0;
           n = slot.readers.load(std::memory_order_seq_cst)) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }

  void unlock() {
    writer_.store(false, std::memory_order_seq_cst);
    writer_.notify_all();
    writer_mu_.unlock();
  }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };

  // Threads take slots in turn, so up to kSlots threads never share one.
  static size_t SlotOfThisThread() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};  // a writer holds or waits for the lock
  std::mutex writer_mu_;  // held by the writer from lock() to unlock()
};

}  // namespace kovrin::adapter::repo
