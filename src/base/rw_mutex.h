// The reader-writer lock of the state every request reads: the registries,
// the freeze state, the approval state kept in memory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace kovrin::base {

// A reader-writer lock built for many short reads and few short writes.
//
// Readers announce themselves in one of kSlots counters, each on a cache line
// of its own, chosen once per thread; so readers on different cores do not
// fight over one lock word, as they do with std::shared_mutex or a pthread
// rwlock, and lookups scale with the number of cores. A writer raises a flag,
// which turns new readers away, and waits until every counter is zero: a
// waiting writer gets in before new readers (glibc's std::shared_mutex lets a
// steady stream of readers starve writers). Writers are serialised by a plain
// mutex. One lock takes about 1 KiB: it is meant for a few long-lived locks,
// not for one per record.
//
// Meets what std::unique_lock and std::shared_lock need (Lockable,
// SharedLockable). A shared lock is released by the thread that took it. Not
// re-entrant in either mode: a thread that holds it must not take it again,
// not even shared (a waiting writer would block the second read for ever).
// Taking it again while holding it for writing aborts; a second read, or a
// write while reading, hangs.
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
      CheckNotWriter();
      writer_.wait(true, std::memory_order_seq_cst);
    }
  }

  bool try_lock_shared() {
    std::atomic<int>& readers = slots_[SlotOfThisThread()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    readers.notify_all();
    return false;
  }

  void unlock_shared() {
    std::atomic<int>& readers = slots_[SlotOfThisThread()].readers;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst)) readers.notify_all();
  }

  void lock() {
    CheckNotWriter();
    writer_mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (int n = slot.readers.load(std::memory_order_seq_cst); n != 0;
           n = slot.readers.load(std::memory_order_seq_cst)) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }

  bool try_lock() {
    CheckNotWriter();
    if (!writer_mu_.try_lock()) return false;
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      if (slot.readers.load(std::memory_order_seq_cst) != 0) {
        // Readers turned away meanwhile wait for the flag to drop.
        ReleaseWriter();
        return false;
      }
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    ReleaseWriter();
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

  // Only this thread ever stores its own id in owner_, and it clears it
  // before it lets go, so a relaxed load that finds this thread's id means
  // this thread holds the lock for writing (or is inside lock()).
  void CheckNotWriter() const {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      CheckFailed("!re-entered", __FILE__, __LINE__, "RWMutex taken again by the thread that holds it for writing");
    }
  }

  void ReleaseWriter() {
    writer_.store(false, std::memory_order_seq_cst);
    writer_.notify_all();
    writer_mu_.unlock();
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};  // a writer holds or waits for the lock
  std::atomic<std::thread::id> owner_{};  // the writer from lock() to unlock(); only for the re-entry check
  std::mutex writer_mu_;  // held by the writer from lock() to unlock()
};

}  // namespace kovrin::base
