/*
 * Callers append commands to a bounded queue under mu_, and one thread moves them out in batches,
 * sends each batch as a pipeline with the lock released, and runs its callbacks before it takes
 * more. That single thread is what keeps the order. Close only sets a flag: the thread leaves its
 * loop once the queue is empty as well, and Close then joins it.
 */
#include "redis/ordered_sender.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kovrin::redis {

// A capacity of 0 becomes 1, since Send could otherwise never find room. thread_ is the last
// member declared, so the mutex, queue and flags exist before Loop touches them.
OrderedSender::OrderedSender(std::shared_ptr<Client> client, size_t capacity, Duration linger)
    : client_(std::move(client)),
      capacity_(std::max<size_t>(capacity, 1)),
      linger_(linger),
      thread_([this] { Loop(); }) {}

OrderedSender::~OrderedSender() { Close(); }

void OrderedSender::Send(Command command, Done done) {
  {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (!closed_) {
      queue_.push_back({std::move(command), std::move(done)});
      // A busy sender takes it with the next batch: no wake-up to pay for.
      if (idle_) work_cv_.notify_one();
      return;
    }
  }
  if (done) done(ErrClosed());
}

void OrderedSender::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    work_cv_.notify_all();
    room_cv_.notify_all();
  }
  std::call_once(join_once_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

void OrderedSender::Loop() {
  std::vector<Command> commands;
  std::vector<Done> dones;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    work_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) return;  // closed, and everything sent
    if (linger_ > Duration()) {
      work_cv_.wait_for(lock, linger_.chrono(), [&] { return closed_ || queue_.size() >= kMaxBatch; });
    }
    // With 600 commands queued and none added, the batches are 256, 256 and 88.
    const size_t n = std::min(queue_.size(), kMaxBatch);
    commands.clear();
    dones.clear();
    for (size_t i = 0; i < n; ++i) {
      commands.push_back(std::move(queue_.front().command));
      dones.push_back(std::move(queue_.front().done));
      queue_.pop_front();
    }
    // Wakes blocked senders before the round trip, so they can refill the queue while this batch
    // is on the wire.
    room_cv_.notify_all();
    lock.unlock();
    auto replies = client_->Pipeline(commands);
    // Replies are matched to callbacks by index, so a wrong count fails the whole batch.
    if (replies && replies->size() != n) {
      replies = Error::Of(base::ErrorKind::kInternal,
                          base::StrCat("redis: ", replies->size(), " replies to a pipeline of ", n));
    }
    for (size_t i = 0; i < n; ++i) {
      if (!dones[i]) continue;
      if (!replies) {
        dones[i](replies.error());
      } else if ((*replies)[i].IsError()) {
        dones[i](ErrorFromReply((*replies)[i]));
      } else {
        dones[i](std::move((*replies)[i]));
      }
    }
    lock.lock();
  }
}

}  // namespace kovrin::redis
