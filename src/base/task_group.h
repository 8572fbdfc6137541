// A bounded group of worker threads for the engine's background tasks
// (signing, pushes): at most `max_workers` threads, started only when work
// arrives, and at most `max_queued` tasks waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace kovrin::base {

// Thread-safe. Tasks run in the order posted, each on one worker; a task must
// not post to or wait for its own group.
class TaskGroup {
 public:
  TaskGroup(int max_workers, size_t max_queued);
  // Close(), then waits for every task, queued ones included, and joins the
  // workers.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`. False, with the task dropped, once closed or while
  // `max_queued` tasks are waiting.
  [[nodiscard]] bool Post(std::function<void()> task);
  // Refuses further posts; tasks already posted still run. Idempotent.
  void Close();
  // Waits until no task is queued or running, at most `bound`. True when the
  // group was idle before the bound passed.
  bool WaitIdle(base::Duration bound);

 private:
  void Work();

  const int max_workers_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_;             // with mu_: a task was queued, or the group closed
  std::condition_variable idle_;             // with mu_: the last task ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_; grows up to max_workers_
  int waiting_workers_ = 0;                  // guarded by mu_: workers waiting for a task
  int running_ = 0;                          // guarded by mu_: tasks being run
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace kovrin::base
