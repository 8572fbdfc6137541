// The pool of threads on which the HTTP server runs its handlers.
//
// Handlers may block (a synchronous handler for seconds, a CA WebSocket
// session for hours), so the pool grows instead of leaving tasks queued
// behind blocked threads, up to `max_threads`; only beyond that do tasks
// wait in line for good. But a burst of short tasks (ten thousand long polls
// that park at once) must not grow it: its tasks are done sooner by the
// threads there are than by new ones. So a task that finds no idle thread
// waits in line, and the pool starts a thread for the task at the head of
// the line only once that task has waited kGrowAfter, one thread per
// kGrowAfter at the most (a grower thread keeps that time while every worker
// is busy). Threads above `min_threads` that stay idle for `idle_exit` end.
// A fixed pool of 64 would let 64 blocked handlers starve every other
// request; a growing one costs a thread only while the work exists.
//
// Under a steady stream of short tasks, waking a sleeping thread for each one
// costs more than the task itself, and so does a queue that every idle thread
// fights over. So Submit hands each task straight to one idle thread, and a
// thread that runs out of work spins for a few microseconds on its own
// hand-over slot before it sleeps: on a busy server the next task usually
// comes before that, without a system call. At most kMaxSpinners spin at a
// time, so that idle threads never take the CPU from the I/O threads, and
// Submit prefers a spinning thread to a sleeping one. Nobody spins while
// tasks run on half the cores or more: a loaded server has its next task
// ready anyway, and a spinner there only takes a core from a running task.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace kovrin::adapter::httpapi {

// The processor's pause for a spin loop: it yields the core's shared parts
// to the other hardware thread and saves power while nothing changes.
inline void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The cores the calling thread may run on: its affinity mask (what taskset
// or a container's CPU set leaves it, and what the threads it starts
// inherit), else the machine's.
inline size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// How many threads may wait busily at once, pool spinners or connections
// waiting for their next request, and (at least two) how many I/O threads a
// server runs: half the usable cores, at least one. A process given two
// cores gains nothing from four I/O threads.
inline size_t HalfTheCores() { return std::max<size_t>(1, UsableCores() / 2); }

class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads, base::Duration idle_exit);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. Returns false (and drops the task) once Stop
  // has begun. Thread-safe.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, lets the queued and running ones finish and joins every
  // thread. Must not be called from a pool thread. Idempotent.
  void Stop();

  // How long the task at the head of the line waits before the pool grows
  // for it, and the least time between two threads started for the line.
  static constexpr base::Duration kGrowAfter = base::Duration::Milliseconds(5);

  // Threads alive now, and tasks running or queued (for tests and metrics).
  size_t threads() const;
  size_t busy() const;

 private:
  static constexpr size_t kMaxSpinners = 2;

  enum class State { kBusy, kSpinning, kSleeping };
  struct Worker {
    std::thread thread;
    std::list<Worker>::iterator self;  // set before the thread starts
    State state = State::kBusy;        // guarded by the pool's mu_: kSpinning in spinning_, kSleeping in sleeping_

    // The hand-over slot: Submit, having taken the worker out of spinning_
    // or sleeping_, fills it once; the worker empties it.
    std::mutex mu;  // lock order: the pool's mu_ is never taken while holding it
    std::condition_variable cv;
    std::function<void()> task;      // guarded by mu; empty with `handed` set: end
    bool handed = false;             // guarded by mu
    bool sleeping = false;           // guarded by mu
    std::atomic<bool> ready{false};  // `handed`, for spinning without the lock
  };

  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Queued {
    SteadyTime since;
    std::function<void()> task;
  };

  void StartWorker(std::function<void()> first);  // needs mu_
  // The grower's loop: starts a thread for the head of the line once it has
  // waited kGrowAfter, while no thread is idle or starting.
  void Grow();
  void Run(Worker& w, std::function<void()> task);
  static void HandOver(Worker& w, std::function<void()> task);
  // Waits for a hand-over, the worker being in spinning_ or sleeping_ as its
  // state says: a task, the empty task of Stop, or kRetired when the worker
  // was idle for idle_exit_ above the minimum and has left workers_.
  enum class Wake { kTask, kStop, kRetired };
  Wake AwaitTask(Worker& w, bool spin, std::function<void()>& task);
  void Retire(Worker& w);  // needs mu_; the worker's last touch of the pool

  const size_t min_threads_, max_threads_;
  const size_t spin_below_;  // tasks running: half the cores
  const base::Duration idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // a thread ended
  std::list<Worker> workers_;        // guarded by mu_: threads alive
  std::list<Worker> exited_;         // guarded by mu_: ended threads not joined yet
  // Guarded by mu_: workers waiting for a hand-over, the last to go idle at
  // the back.
  std::vector<Worker*> spinning_;
  std::vector<Worker*> sleeping_;
  // Guarded by mu_: tasks that found no idle thread, oldest first.
  std::deque<Queued> queue_;
  std::condition_variable grow_cv_;  // the line or the threads changed, or Stop
  SteadyTime last_start_{};          // guarded by mu_: when the grower last started a thread
  size_t starting_ = 0;              // guarded by mu_: threads started for a task that have not yet run (0 or 1)
  size_t running_ = 0;               // guarded by mu_: tasks handed over or being run
  bool stopping_ = false;            // guarded by mu_
  std::thread grower_;               // started by the constructor; taken under mu_ and joined by Stop
};

}  // namespace kovrin::adapter::httpapi
