// The change tracker: a revision per record kind, bumped by every writer's
// change hook, and the long polls that wait for the kinds they watch. Two
// parts: the in-memory wait table (wait_table.h: the revisions and the
// parked waits) and, with Redis, the revision sync (redis_revisions.h: the
// shared hash, the announcements, the repair task), which raises revisions
// in the table. Alone, a gateway counts in the table only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "adapter/cluster/redis_revisions.h"
#include "adapter/cluster/scheduler.h"
#include "adapter/cluster/wait_table.h"
#include "base/time.h"
#include "core/changes/changes.h"
#include "logging/logging.h"
#include "port/change_tracker.h"

namespace kovrin::redis {
class Client;
class OrderedSender;
}  // namespace kovrin::redis

namespace kovrin::adapter::cluster {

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
  redis::OrderedSender* sender() const { return redis_ ? redis_->sender() : nullptr; }

 private:
  const std::string instance_id_;
  const base::Clock& clock_;
  std::unique_ptr<ThreadScheduler> own_scheduler_;  // when none was given
  WaitTable table_;
  // None without Redis. Stopped by Close, gone before the table.
  std::unique_ptr<RedisRevisions> redis_;
};

// The tracker of the gateway: Redis or none, and an instance id ("" draws
// one).
std::unique_ptr<Tracker> NewTracker(std::shared_ptr<redis::Client> redis, std::string instance_id = "");

}  // namespace kovrin::adapter::cluster
