#include "adapter/httpapi/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace kovrin::adapter::httpapi {
namespace {

// Long enough to bridge the gap between two requests of a busy server, short
// enough that an idle pool costs nothing noticeable.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, base::Duration idle_exit)
    : min_threads_(min_threads),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      spin_below_(HalfTheCores()),
      idle_exit_(idle_exit) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_ && i < max_threads_; ++i) StartWorker(nullptr);
  grower_ = std::thread([this] { Grow(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartWorker(std::function<void()> first) {
  if (first) ++starting_;
  Worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  w.thread = std::thread([this, &w, first = std::move(first)]() mutable { Run(w, std::move(first)); });
}

bool WorkerPool::Submit(std::function<void()> task) {
  if (!task) return false;
  Worker* w = nullptr;
  std::list<Worker> exited;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    exited.splice(exited.end(), exited_);
    for (auto* idle : {&spinning_, &sleeping_}) {
      if (idle->empty()) continue;
      w = idle->back();
      idle->pop_back();
      w->state = State::kBusy;
      ++running_;
      break;
    }
    if (w != nullptr) {
      // handed over below
    } else if (workers_.empty() && starting_ == 0) {
      // Nobody would ever take it from the line.
      StartWorker(std::move(task));
      ++running_;
    } else {
      if (queue_.empty()) grow_cv_.notify_one();
      queue_.push_back({std::chrono::steady_clock::now(), std::move(task)});
    }
  }
  // Picked, the worker waits for this hand-over and nothing else.
  if (w != nullptr) HandOver(*w, std::move(task));
  for (auto& e : exited) e.thread.join();
  return true;
}

void WorkerPool::HandOver(Worker& w, std::function<void()> task) {
  // Notified under the lock: once it is released the worker may take the
  // task, finish, and end.
  std::lock_guard lock(w.mu);
  w.task = std::move(task);
  w.handed = true;
  w.ready.store(true, std::memory_order_release);
  if (w.sleeping) w.cv.notify_one();
}

WorkerPool::Wake WorkerPool::AwaitTask(Worker& w, bool spin, std::function<void()>& task) {
  if (spin) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (!w.ready.load(std::memory_order_acquire)) {
      for (int i = 0; i < 32; ++i) CPURelax();
      if (std::chrono::steady_clock::now() >= spin_until) break;
    }
    if (!w.ready.load(std::memory_order_acquire)) {
      std::lock_guard pool_lock(mu_);
      // Still unpicked: make room for another spinner and sleep. Else a
      // Submit has picked this worker and its hand-over is on the way.
      if (w.state == State::kSpinning) {
        spinning_.erase(std::find(spinning_.begin(), spinning_.end(), &w));
        w.state = State::kSleeping;
        sleeping_.push_back(&w);
      }
    }
  }
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.handed) {
      w.handed = false;
      w.ready.store(false, std::memory_order_relaxed);
      task = std::move(w.task);
      w.task = nullptr;
      return task ? Wake::kTask : Wake::kStop;
    }
    w.sleeping = true;
    const bool handed = w.cv.wait_for(lock, idle_exit_.chrono(), [&] { return w.handed; });
    w.sleeping = false;
    if (handed) continue;
    // Idle for idle_exit_: end, unless a Submit has just picked this worker
    // or the pool is at its minimum.
    lock.unlock();
    {
      std::lock_guard pool_lock(mu_);
      if (w.state == State::kSleeping && workers_.size() > min_threads_) {
        sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), &w));
        w.state = State::kBusy;
        Retire(w);  // under the same lock as the count above
        return Wake::kRetired;
      }
    }
    lock.lock();
  }
}

void WorkerPool::Grow() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty() || starting_ > 0 || workers_.size() >= max_threads_ || !spinning_.empty() ||
        !sleeping_.empty()) {
      grow_cv_.wait(lock);
      continue;
    }
    // A head that is taken meanwhile leaves a younger one: the wait starts
    // over from its time.
    const SteadyTime due = std::max(queue_.front().since, last_start_) + kGrowAfter.chrono();
    if (std::chrono::steady_clock::now() < due) {
      grow_cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> next = std::move(queue_.front().task);
    queue_.pop_front();
    StartWorker(std::move(next));
    ++running_;
    last_start_ = std::chrono::steady_clock::now();
  }
}

void WorkerPool::Run(Worker& w, std::function<void()> task) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (task) {
    // Started for this task: the grower may start the next.
    lock.lock();
    --starting_;
    lock.unlock();
    grow_cv_.notify_one();
  }
  for (;;) {
    if (task) {
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      --running_;
    } else {
      lock.lock();
    }
    if (!queue_.empty()) {
      task = std::move(queue_.front().task);
      queue_.pop_front();
      ++running_;
      lock.unlock();
      continue;
    }
    if (stopping_) break;
    const bool spin = spinning_.size() < kMaxSpinners && running_ < spin_below_;
    w.state = spin ? State::kSpinning : State::kSleeping;
    (spin ? spinning_ : sleeping_).push_back(&w);
    lock.unlock();
    const Wake wake = AwaitTask(w, spin, task);
    if (wake == Wake::kRetired) return;
    if (wake == Wake::kStop) {
      lock.lock();
      break;
    }
    // The task was counted in running_ by Submit.
  }
  Retire(w);
}

void WorkerPool::Retire(Worker& w) {
  // Hand our own entry to exited_ so that someone else joins the thread.
  exited_.splice(exited_.end(), workers_, w.self);
  done_cv_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  grow_cv_.notify_all();
  std::vector<Worker*> idle;
  idle.swap(spinning_);
  idle.insert(idle.end(), sleeping_.begin(), sleeping_.end());
  sleeping_.clear();
  for (Worker* w : idle) w->state = State::kBusy;
  lock.unlock();
  for (Worker* w : idle) HandOver(*w, nullptr);  // an empty task ends the worker
  lock.lock();
  done_cv_.wait(lock, [&] { return workers_.empty(); });
  std::list<Worker> exited;
  exited.splice(exited.end(), exited_);
  std::thread grower;
  grower.swap(grower_);
  lock.unlock();
  for (auto& e : exited) {
    if (e.thread.joinable()) e.thread.join();
  }
  if (grower.joinable()) grower.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return running_ + queue_.size();
}

}  // namespace kovrin::adapter::httpapi
