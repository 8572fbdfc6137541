/*
 * Joins the wait table with the optional Redis sync: a kind is made canonical, then counted, woken
 * or adopted, and the table answers the waits. With Redis, Incr goes through redis_, which was
 * given the same table; without it the table counts alone. Closing ends the waits first and then
 * stops Redis.
 */
#include "adapter/cluster/tracker.h"

#include <utility>

#include "core/changes/changes.h"
#include "crypto/digest.h"

namespace kovrin::adapter::cluster {

using core::changes::CanonicalKind;

namespace {

// Kinds whose records the registry sync reloads before it wakes anyone.
bool IsRecordKind(std::string_view kind) {
  return kind == "signer" || kind == "device" || kind == "server" || kind == "group" || kind == "rule";
}

std::string DrawInstanceID(std::string id) {
  if (!id.empty()) return id;
  auto uuid = crypto::NewUUID();
  return uuid ? *uuid : std::string("tracker-without-uuid");
}

}  // namespace

// own_scheduler_ is declared before table_, so it exists when the table takes a reference to it.
// Without Redis the constructor ends early and redis_ stays null, which the other methods test.
Tracker::Tracker(TrackerOptions options)
    : instance_id_(DrawInstanceID(std::move(options.instance_id))),
      clock_(*options.clock),
      own_scheduler_(options.scheduler == nullptr ? std::make_unique<ThreadScheduler>() : nullptr),
      table_(clock_, options.scheduler != nullptr ? *options.scheduler : *own_scheduler_) {
  if (!options.redis) return;
  RedisRevisionsOptions r;
  r.instance_id = instance_id_;
  r.prefix = std::move(options.prefix);
  r.resubscribe_delay = options.resubscribe_delay;
  r.repair_interval = options.repair_interval;
  r.defer = options.defer_redis;
  r.logger = options.logger.With({{"component", "changes"}});
  redis_ = std::make_unique<RedisRevisions>(std::move(options.redis), table_, std::move(r));
  if (options.start) Start();
}

void Tracker::Start() {
  if (redis_) redis_->Start();
}

// The order matters: redis_ was given the table and timer callbacks point to it, so both are ended
// while it still exists. Left to member destruction, the table would go before own_scheduler_,
// whose thread would still be running.
Tracker::~Tracker() {
  Close();
  redis_.reset();
  if (own_scheduler_) own_scheduler_->Stop();
}

std::unique_ptr<Tracker> NewTracker(std::shared_ptr<redis::Client> redis, std::string instance_id) {
  TrackerOptions o;
  o.redis = std::move(redis);
  o.instance_id = std::move(instance_id);
  return std::make_unique<Tracker>(std::move(o));
}

int64_t Tracker::Incr(std::string_view kind) {
  const std::string canon(CanonicalKind(kind));
  const base::Time now = clock_.Now().UTC();
  return redis_ ? redis_->Incr(canon, now) : table_.Bump(canon, now);
}

void Tracker::Wake(std::string_view kind) {
  const std::string canon(CanonicalKind(kind));
  // A stored value of 0, as passed without Redis, wakes the waits but leaves the revisions and the
  // change time alone.
  table_.Wake(canon, redis_ ? redis_->Stored(canon) : 0);
}

void Tracker::ApplyRemote(std::string_view kind, int64_t revision) {
  const std::string canon(CanonicalKind(kind));
  // Waking here could send clients to read a record this gateway has not reloaded yet; the
  // registry sync calls Wake once it has.
  if (IsRecordKind(canon)) return;
  table_.Adopt(canon, revision);
}

port::ChangeSnapshot Tracker::Current() const { return table_.Current(); }

std::shared_ptr<port::PendingWait> Tracker::WaitAsync(const core::changes::Table& since, base::Duration hold,
                                                      std::function<void(port::WaitOutcome)> done) {
  return table_.WaitAsync(since, hold, std::move(done));
}

port::WaitOutcome Tracker::Wait(std::stop_token cancel, const core::changes::Table& since, base::Duration hold) {
  return table_.Wait(std::move(cancel), since, hold);
}

port::SlotGrant Tracker::AcquireSlot(std::string_view key) { return table_.AcquireSlot(key); }

void Tracker::Close() {
  // Only the first Close gets true from the table, so later calls do not stop Redis again.
  if (!table_.Close()) return;
  if (redis_) redis_->Stop();
}

void Tracker::SetSettleWindow(base::Duration d) { table_.SetSettleWindow(d); }

void Tracker::SetOnPark(std::function<void()> cb) { table_.SetOnPark(std::move(cb)); }

int Tracker::WaiterCount() const { return table_.WaiterCount(); }

}  // namespace kovrin::adapter::cluster
