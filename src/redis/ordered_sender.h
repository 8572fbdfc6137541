// A sender of Redis commands on a thread of its own, for callers that must
// not wait for Redis on their path (a writer's change hooks) but whose
// commands must reach Redis in the order they were queued. What queues up
// while a batch is on the wire goes out as the next pipeline, in one round
// trip.
//
// Each command's reply (an error reply as an Error, or the failure of its
// batch) goes to its callback on the sender's thread, in queue order, before
// the next batch is sent; a callback must not queue on the same sender. The
// queue is bounded: Send waits for room, so a Redis that hangs holds writers
// back by at most the command time-out of the batches ahead of them (and the
// linger).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "redis/client.h"
#include "redis/reply.h"

namespace kovrin::redis {

class OrderedSender {
 public:
  using Done = std::function<void(Result<Reply>)>;
  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr size_t kMaxBatch = 256;

  // `linger` (zero: none): how long the thread, woken by a first command,
  // waits for more before it sends, so that a steady stream of commands
  // costs one round trip (and one wake-up of each reader) per batch rather
  // than per command.
  explicit OrderedSender(std::shared_ptr<Client> client, size_t capacity = kDefaultCapacity,
                         Duration linger = Duration());
  // Close().
  ~OrderedSender();
  OrderedSender(const OrderedSender&) = delete;
  OrderedSender& operator=(const OrderedSender&) = delete;

  // Queues one command; `done` (may be empty) gets its reply. After Close,
  // `done` gets ErrClosed at once, on the caller's thread.
  void Send(Command command, Done done);
  // Sends what is queued, answers it, and ends the thread. Idempotent.
  void Close();

 private:
  struct Item {
    Command command;
    Done done;
  };
  void Loop();

  const std::shared_ptr<Client> client_;
  const size_t capacity_;
  const Duration linger_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<Item> queue_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  bool idle_ = false;       // guarded by mu_: the thread waits for work
  std::once_flag join_once_;
  std::thread thread_;
};

}  // namespace kovrin::redis
