#include "adapter/httpapi/worker_pool.h"

#include <chrono>

namespace kovrin::adapter::httpapi {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, base::Duration idle_exit)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_exit_(idle_exit) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_ && i < max_threads_; ++i) {
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { Run(it); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::list<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A thread is started only when every idle thread already has a task
    // waiting for it, so a burst never leaves a task behind a busy thread.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back();
      auto it = std::prev(threads_.end());
      *it = std::thread([this, it] { Run(it); });
    }
    work_cv_.notify_one();
    exited.splice(exited.end(), exited_);
  }
  for (auto& t : exited) t.join();
  return true;
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool timed_out = !work_cv_.wait_for(lock, idle_exit_.chrono(), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (timed_out && threads_.size() > min_threads_) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    --running_;
  }
  // Hand our own std::thread to exited_ so that someone else joins it.
  exited_.splice(exited_.end(), threads_, self);
  done_cv_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_.empty(); });
  std::list<std::thread> exited;
  exited.splice(exited.end(), exited_);
  lock.unlock();
  for (auto& t : exited) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return running_ + queue_.size();
}

}  // namespace kovrin::adapter::httpapi
