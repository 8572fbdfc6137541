/*
 * Keeps callbacks in a map ordered by deadline and id, with a second map from id to deadline so
 * that Cancel can find an entry. Both maps change together under mu_, while the one thread in Run
 * sleeps until the front entry is due. A slow callback delays those behind it.
 */
#include "adapter/cluster/scheduler.h"

#include <vector>

namespace kovrin::adapter::cluster {

ThreadScheduler::ThreadScheduler() {
  (void)thread_.Start([this](std::stop_token) { Run(); });
}

ThreadScheduler::~ThreadScheduler() { Stop(); }

Scheduler::Id ThreadScheduler::After(base::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id = ++next_id_;
  if (stopping_) return id;
  const auto when = Clock::now() + std::chrono::nanoseconds(delay.Nanoseconds() > 0 ? delay.Nanoseconds() : 0);
  // The thread already sleeps until the front deadline, so only a new front needs a wake: with the
  // front due in 100 ms, a callback at 50 ms notifies and one at 200 ms does not.
  const bool earliest = queue_.empty() || when < queue_.begin()->first.first;
  queue_.emplace(Key{when, id}, std::move(fn));
  when_.emplace(id, when);
  if (earliest) cv_.notify_one();
  return id;
}

bool ThreadScheduler::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  auto q = queue_.find(Key{it->second, id});
  if (q != queue_.end()) {
    dropped = std::move(q->second);
    queue_.erase(q);
  }
  when_.erase(it);
  return true;
}

void ThreadScheduler::Stop() {
  std::map<Key, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    when_.clear();
    cv_.notify_all();
  }
  thread_.Stop();
}

void ThreadScheduler::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be cancelled while this waits.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    // Both entries go before the callback runs, so a Cancel from here on returns false. The id is
    // read through the iterator, so this comes before queue_.erase ends it.
    when_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    fn();
    // Frees what the callback captured while mu_ is not held, since a destructor there could call
    // back into the scheduler.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace kovrin::adapter::cluster
