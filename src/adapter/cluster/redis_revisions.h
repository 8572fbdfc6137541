// The change tracker's Redis half: with several gateways on one Redis
// server, every gateway counts in one hash ("kovrin:changes:revisions", one
// field per kind), announces each new revision on the channel
// "kovrin:changes" as {"kind","rev","src"}, and takes in the announcements
// of the others (its own, recognised by its instance id, are dropped) into
// its wait table. Record kinds (signer, device, server, group, rule) are not
// taken from the channel: the registry sync reloads the record first and
// then wakes the table.
//
// Redis failures never lose a change for the clients: a failed count
// (HINCRBY) is counted locally and then retried in Redis until it lands,
// and a failed announcement is sent again, both from a repair task, every
// second; each subscription (the first too) reads the hash again to catch up
// with what was announced while it was not standing. Every Redis call on the
// paths of Incr and Stored has a 2-second time-out, since their callers may
// hold locks of their own; and once a count or an announcement has failed,
// Incr counts locally and leaves Redis to the repair task until that task
// has caught up, so that a Redis that hangs costs the change hooks (the
// ledger's appends, the freeze manager's changes) one time-out, not one per
// change.
//
// With `defer`, Incr does not wait for Redis at all: it counts locally,
// wakes the waits and queues the count and its announcement (one script) on
// the ordered sender, which sends what gathers within 1 ms as one pipeline;
// when Redis answers with a higher revision, that one is taken in. Other
// announcements queued on that sender (the registry sync's) go out after the
// counts of the changes they follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "adapter/cluster/wait_table.h"
#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"

namespace kovrin::redis {
class Client;
class OrderedSender;
class Subscriber;
}  // namespace kovrin::redis

namespace kovrin::adapter::cluster {

inline constexpr base::Duration kTrackerRedisTimeout = base::Duration::Seconds(2);
inline constexpr base::Duration kTrackerInitTimeout = base::Duration::Seconds(5);
// How long deferred counts gather before they go to Redis together; far
// below the settle window of the polls they wake.
inline constexpr base::Duration kTrackerSendLinger = base::Duration::Milliseconds(1);

struct RedisRevisionsOptions {
  std::string instance_id;
  // The hash is "<prefix>:revisions", the channel "<prefix>".
  std::string prefix = "kovrin:changes";
  // Pause before a new subscription, and between two repair rounds.
  base::Duration resubscribe_delay = base::Duration::Seconds(1);
  base::Duration repair_interval = base::Duration::Seconds(1);
  bool defer = false;
  logging::Logger logger = logging::Default();
};

// Thread-safe. The table must outlive it.
class RedisRevisions {
 public:
  // Fills the hash's missing fields with the table's start values and loads
  // the stored ones into the table (all within 5 s; a failure keeps the
  // start values). Nothing is subscribed before Start.
  RedisRevisions(std::shared_ptr<redis::Client> rdb, WaitTable& table, RedisRevisionsOptions options);
  // Stop(), then the sender's queue is answered.
  ~RedisRevisions();
  RedisRevisions(const RedisRevisions&) = delete;
  RedisRevisions& operator=(const RedisRevisions&) = delete;

  // Starts the subscriber and the repair task; later calls and calls after
  // Stop do nothing.
  void Start();
  // Ends the subscriber and the repair task. Idempotent.
  void Stop();

  // One change of `kind` (canonical), counted in the table and in Redis.
  int64_t Incr(const std::string& kind, base::Time now);
  // The kind's stored revision; 0 when Redis does not answer.
  int64_t Stored(const std::string& kind);

  redis::OrderedSender* sender() const { return sender_.get(); }

 private:
  void InitRedis(int64_t start);
  // HINCRBY by `n`; when the result is not above this gateway's revision,
  // the field is raised to one above it. The field's new value.
  Result<int64_t> CountInRedis(const std::string& kind, int64_t n);
  // Queues the count of one change counted locally as `revision` and its
  // announcement on the sender.
  void CountDeferred(const std::string& kind, int64_t revision);
  void OnCounted(const std::string& kind, Result<int64_t> counted);
  void Subscribe();
  void OnMessage(std::string_view payload);
  void OnSubscribed();
  // Reads the hash and takes in every revision above the local one.
  void CatchUp();
  void RepairLoop();
  void QueueRepair(const std::string& kind, bool count);
  void Publish(const std::string& kind, int64_t revision, bool repair_on_failure);

  const std::shared_ptr<redis::Client> rdb_;
  WaitTable& table_;
  const std::string instance_id_;
  const std::string hash_key_;
  const std::string channel_;
  const logging::Logger log_;
  const base::Duration resubscribe_delay_;
  const base::Duration repair_interval_;

  std::atomic<bool> closing_{false};
  // A count or an announcement failed and the repair task has not caught up:
  // Incr does not call Redis.
  std::atomic<bool> redis_behind_{false};
  std::mutex start_mu_;  // over started_ and subscriber_ while starting and stopping; taken alone
  bool started_ = false;  // guarded by start_mu_
  std::unique_ptr<redis::Subscriber> subscriber_;

  std::mutex repair_mu_;  // taken alone
  std::condition_variable repair_cv_;
  std::map<std::string, int64_t> repair_counts_;  // guarded by repair_mu_: changes not yet counted in Redis
  std::set<std::string> repair_announce_;         // guarded by repair_mu_: revisions not yet announced
  bool repair_stop_ = false;                      // guarded by repair_mu_
  base::BackgroundTask repair_thread_;  // ended by Stop after repair_stop_ is set

  // Last: closed (its callbacks answered) before the rest goes.
  std::unique_ptr<redis::OrderedSender> sender_;
};

}  // namespace kovrin::adapter::cluster
