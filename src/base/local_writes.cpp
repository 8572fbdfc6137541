/*
 * Counts open sections per epoch. A waiter moves new sections on to the next epoch, then sleeps
 * until the lowest epoch still open is later than its own.
 */
#include "base/local_writes.h"

namespace kovrin::base {

LocalWrites::Section LocalWrites::Enter() {
  std::lock_guard lock(mu_);
  ++open_[epoch_];
  return Section(this, epoch_);
}

void LocalWrites::Leave(uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto it = open_.find(epoch);
  if (--it->second != 0) return;
  const bool oldest = it == open_.begin();
  open_.erase(it);
  // Waiters look only at the lowest open epoch: with 3 and 4 open, emptying 4 releases nobody.
  if (oldest) left_.notify_all();
}

void LocalWrites::WaitForEarlier() {
  std::unique_lock lock(mu_);
  // Sections open now are in epochs up to `mine`; later ones join the next.
  const uint64_t mine = epoch_++;
  ++waiting_;
  left_.wait(lock, [&] { return open_.empty() || open_.begin()->first > mine; });
  --waiting_;
}

int LocalWrites::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int64_t LocalWrites::OpenCount() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [epoch, count] : open_) n += count;
  return n;
}

}  // namespace kovrin::base
