// The pool of threads on which the HTTP server runs its handlers.
//
// Handlers may block (a long poll holds its thread for up to 20 s, a CA
// WebSocket session for hours), so the pool grows instead of queueing: a task
// submitted while no thread is idle gets a new thread, up to `max_threads`;
// only beyond that do tasks wait in line. Threads above `min_threads` that
// stay idle for `idle_exit` end. A fixed pool of 64 would let 64 held long
// polls starve every other request; a growing one costs a thread only while
// the work exists.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace kovrin::adapter::httpapi {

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

  // Threads alive now, and tasks running or queued (for tests and metrics).
  size_t threads() const;
  size_t busy() const;

 private:
  void Run(std::list<std::thread>::iterator self);
  void JoinExited();

  const size_t min_threads_, max_threads_;
  const base::Duration idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // tasks queued, or stopping
  std::condition_variable done_cv_;  // a thread ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::list<std::thread> threads_;  // guarded by mu_
  std::list<std::thread> exited_;  // guarded by mu_: ended threads not joined yet
  size_t idle_ = 0;  // guarded by mu_: threads waiting for work
  size_t running_ = 0;  // guarded by mu_: tasks being run
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace kovrin::adapter::httpapi
