#include "base/task_group.h"

#include <utility>

#include "base/error.h"

namespace kovrin::base {

TaskGroup::TaskGroup(int max_workers, size_t max_queued)
    : max_workers_(max_workers > 0 ? max_workers : 1), max_queued_(max_queued > 0 ? max_queued : 1) {}

TaskGroup::~TaskGroup() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers = std::move(workers_);
  }
  work_.notify_all();
  for (std::thread& t : workers) t.join();
}

bool TaskGroup::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (closed_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  // A new worker only when every worker is busy: an idle one takes the task.
  if (waiting_workers_ < static_cast<int>(queue_.size()) && static_cast<int>(workers_.size()) < max_workers_) {
    workers_.emplace_back([this] { Work(); });
  }
  lock.unlock();
  work_.notify_one();
  return true;
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  work_.notify_all();
}

bool TaskGroup::WaitIdle(base::Duration bound) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, bound.chrono(), [this] { return queue_.empty() && running_ == 0; });
}

void TaskGroup::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_workers_;
    work_.wait(lock, [this] { return !queue_.empty() || closed_; });
    --waiting_workers_;
    // A closed group still runs what was posted before it closed.
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace kovrin::base
