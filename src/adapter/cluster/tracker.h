// The change tracker: a revision per record kind, bumped by every writer's
// change hook, and the long polls that wait for the kinds they watch.
//
// Alone, a gateway counts in memory. With Redis, every gateway counts in
// one hash ("kovrin:changes:revisions", one field per kind), announces each
// new revision on the channel "kovrin:changes" as {"kind","rev","src"}, and
// takes in the announcements of the others (its own, recognised by its
// instance id, are dropped). Record kinds (signer, device, server, group,
// rule) are not taken from the channel: the registry sync reloads the record
// first and then calls Wake.
//
// Parked waits hold no thread: a wait is an entry in a table and two timer
// entries (the hold and, once woken, the settle window) on one scheduler
// thread; WaitAsync's callback answers. The blocking Wait is built on it.
//
// Redis failures never lose a change for the clients: a failed count
// (HINCRBY) is counted locally and then retried in Redis until it lands,
// and a failed announcement is sent again, both from a repair task, every
// second; each subscription (the first too) reads the hash again to catch up
// with what was announced while it was not standing. Every Redis call on the paths of
// Incr and Wake has a 2-second time-out, since their callers may hold locks
// of their own; and once a count or an announcement has failed, Incr counts
// locally and leaves Redis to the repair task until that task has caught up,
// so that a Redis that hangs costs the change hooks (the ledger's appends,
// the freeze manager's changes) one time-out, not one per change.
//
// With `defer_redis` (the gateway's choice), Incr does not wait for Redis at
// all: it counts locally, wakes its waiters and queues the count and its
// announcement (one script) on the tracker's ordered sender, which sends
// what gathers within 1 ms as one pipeline; when Redis answers with a higher
// revision, that one is taken in. Other announcements queued on that sender
// (the registry sync's) go out after the counts of the changes they follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/cluster/scheduler.h"
#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "core/changes/changes.h"
#include "logging/logging.h"
#include "port/change_tracker.h"

namespace kovrin::redis {
class Client;
class OrderedSender;
class Subscriber;
}  // namespace kovrin::redis

namespace kovrin::adapter::cluster {

inline constexpr base::Duration kSettleWindow = base::Duration::Milliseconds(50);
inline constexpr base::Duration kTrackerRedisTimeout = base::Duration::Seconds(2);
inline constexpr base::Duration kTrackerInitTimeout = base::Duration::Seconds(5);
// How long deferred counts gather before they go to Redis together; far
// below the settle window of the polls they wake.
inline constexpr base::Duration kTrackerSendLinger = base::Duration::Milliseconds(1);

struct TrackerOptions {
  // None: a single gateway counting in memory.
  std::shared_ptr<redis::Client> redis;
  // "" draws a random UUID.
  std::string instance_id;
  // The hash is "<prefix>:revisions", the channel "<prefix>".
  std::string prefix = "kovrin:changes";
  // Start values and change times.
  const base::Clock* clock = &base::SystemClock();
  // Timers of parked waits; none: the tracker's own thread. Must outlive
  // the tracker.
  Scheduler* scheduler = nullptr;
  logging::Logger logger = logging::Default();  // "component" "changes" is added
  // Pause before a new subscription, and between two repair rounds.
  base::Duration resubscribe_delay = base::Duration::Seconds(1);
  base::Duration repair_interval = base::Duration::Seconds(1);
  // False: the subscriber and the repair task wait for Start (the hash is
  // read at construction either way).
  bool start = true;
  // True: Incr leaves the Redis count and announcement to sender().
  bool defer_redis = false;
};

class Tracker final : public port::ChangeTracker {
 public:
  // With Redis: fills the hash's missing fields with this gateway's start
  // values and adopts the stored ones (all within 5 s; a failure keeps the
  // start values), then subscribes to the channel.
  explicit Tracker(TrackerOptions options);
  // Starts the subscriber and the repair task when the options deferred
  // them; later calls, calls after Close and calls without Redis do nothing.
  void Start();
  // Close().
  ~Tracker() override;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // port::ChangeTracker
  port::SlotGrant AcquireSlot(std::string_view key) override;
  void Close() override;
  port::ChangeSnapshot Current() const override;
  int64_t Incr(std::string_view kind) override;
  port::WaitOutcome Wait(std::stop_token cancel, const core::changes::Table& since, base::Duration hold) override;
  std::shared_ptr<port::PendingWait> WaitAsync(const core::changes::Table& since, base::Duration hold,
                                               std::function<void(port::WaitOutcome)> done) override;
  void Wake(std::string_view kind) override;

  // Takes in another gateway's announced revision (the subscriber's path).
  void ApplyRemote(std::string_view kind, int64_t revision);

  // For tests and benchmarks.
  void SetSettleWindow(base::Duration d);
  void SetOnPark(std::function<void()> cb);
  int WaiterCount() const;
  const std::string& instance_id() const { return instance_id_; }
  // With Redis and `defer_redis`: the sender of the deferred counts, for
  // announcements that must follow them; else none. Lives as long as the
  // tracker.
  redis::OrderedSender* sender() const { return sender_.get(); }

  class Waiter;

 private:
  using Callback = std::function<void(port::WaitOutcome)>;
  // Work to run once the lock is released: answers of finished waits.
  struct Finished {
    Callback done;
    port::WaitOutcome outcome;
  };

  void InitRedis();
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

  // Under the write lock.
  void WakeWaitersLocked(const std::string& kind, std::vector<Finished>& out);
  void FinishLocked(Waiter& w, bool woken, std::vector<Finished>& out);
  void RemoveLocked(Waiter& w);
  int64_t BumpLocked(const std::string& kind, base::Time now);
  static void RunFinished(std::vector<Finished>& finished);

  // Timer callbacks.
  void OnHold(const std::shared_ptr<Waiter>& w);
  void OnSettled(const std::shared_ptr<Waiter>& w);
  void CancelWait(const std::shared_ptr<Waiter>& w);

  const std::shared_ptr<redis::Client> rdb_;
  const std::string instance_id_;
  const std::string hash_key_;
  const std::string channel_;
  const base::Clock& clock_;
  const logging::Logger log_;
  const base::Duration resubscribe_delay_;
  const base::Duration repair_interval_;
  std::unique_ptr<ThreadScheduler> own_scheduler_;  // when none was given
  Scheduler& scheduler_;

  // Lock order: mu_ before the scheduler's lock; slots_mu_ and repair_mu_
  // are taken alone. No Redis call and no callback runs under mu_. A plain
  // mutex: nearly every hold is a write (each parked poll is one), and a
  // reader-writer lock's wake of every waiting reader after each write
  // stalled thousands of arriving polls behind one another.
  mutable std::mutex mu_;
  core::changes::Table revisions_;                            // guarded by mu_
  base::Time latest_change_;                                  // guarded by mu_
  std::unordered_map<int64_t, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_: parked and settling
  int parked_ = 0;                                            // guarded by mu_: of waiters_, those not woken
  int64_t next_waiter_id_ = 0;                                // guarded by mu_
  base::Duration settle_window_ = kSettleWindow;              // guarded by mu_
  std::function<void()> on_park_;                             // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_

  std::mutex slots_mu_;
  std::unordered_map<std::string, int> active_slots_;  // guarded by slots_mu_

  std::atomic<bool> closing_{false};
  // A count or an announcement failed and the repair task has not caught up:
  // Incr does not call Redis.
  std::atomic<bool> redis_behind_{false};
  std::mutex start_mu_;  // over started_, subscriber_ and repair_thread_ while starting and closing
  bool started_ = false;  // guarded by start_mu_
  std::unique_ptr<redis::Subscriber> subscriber_;

  std::mutex repair_mu_;
  std::condition_variable repair_cv_;
  std::map<std::string, int64_t> repair_counts_;  // guarded by repair_mu_: changes not yet counted in Redis
  std::set<std::string> repair_announce_;         // guarded by repair_mu_: revisions not yet announced
  bool repair_stop_ = false;                       // guarded by repair_mu_
  base::BackgroundTask repair_thread_;  // ended by Close after repair_stop_ is set

  // Last: closed (its callbacks answered) before the rest goes.
  std::unique_ptr<redis::OrderedSender> sender_;
};

// The tracker of the gateway: Redis or none, and an instance id ("" draws
// one).
std::unique_ptr<Tracker> NewTracker(std::shared_ptr<redis::Client> redis, std::string instance_id = "");

}  // namespace kovrin::adapter::cluster
