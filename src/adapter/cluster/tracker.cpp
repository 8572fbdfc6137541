#include "adapter/cluster/tracker.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "redis/client.h"
#include "redis/ordered_sender.h"
#include "redis/subscriber.h"

namespace kovrin::adapter::cluster {

using base::Duration;
using base::StrCat;
using base::Time;
using core::changes::CanonicalKind;
using core::changes::Table;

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

// The digits of a stored revision; characters other than digits are
// skipped. 0 when there are none (or too many).
int64_t DigitsOf(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A stored revision as HGET gives it: a decimal number, else 0.
int64_t ParsePositive(const std::string& text) {
  auto v = base::ParseInt64(text);
  return v && *v > 0 ? *v : 0;
}

// KEYS[1] the hash; ARGV[1] the kind, ARGV[2] the least revision it must
// have. Raises the field to it when it is lower; the field's value.
const redis::Script& RaiseScript() {
  static const redis::Script s(R"(local v = tonumber(redis.call('HGET', KEYS[1], ARGV[1]) or '0') or 0
local want = tonumber(ARGV[2])
if v < want then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
  return want
end
return v)");
  return s;
}

// KEYS[1] the hash; ARGV[1] the kind, ARGV[2] the least revision it must
// have (the one this gateway has shown for the change), ARGV[3] the
// channel, ARGV[4] and ARGV[5] the announcement around its revision. Counts
// one change, raises the field to the least revision when it is lower,
// announces the field's value and returns it (as its decimal text, exact).
const redis::Script& CountScript() {
  static const redis::Script s(R"(redis.call('HINCRBY', KEYS[1], ARGV[1], 1)
local v = redis.call('HGET', KEYS[1], ARGV[1])
if tonumber(v) < tonumber(ARGV[2]) then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
  v = ARGV[2]
end
redis.call('PUBLISH', ARGV[3], ARGV[4] .. v .. ARGV[5])
return v)");
  return s;
}

}  // namespace

class Tracker::Waiter final : public port::PendingWait, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(Tracker* tracker, int64_t id, std::vector<std::string> kinds, Callback done)
      : tracker_(tracker), id(id), kinds(std::move(kinds)), done(std::move(done)) {}

  void Cancel() override {
    // A finished wait never touches the tracker again, which may be gone.
    if (finished.load(std::memory_order_acquire)) return;
    tracker_->CancelWait(shared_from_this());
  }

  bool Watches(const std::string& kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

  Tracker* const tracker_;
  const int64_t id;
  const std::vector<std::string> kinds;
  // Guarded by the tracker's mu_.
  Callback done;
  Scheduler::Id hold_timer = 0;
  Scheduler::Id settle_timer = 0;
  bool woken = false;
  std::atomic<bool> finished{false};  // written under the tracker's mu_
};

namespace {

// A wait answered at once: there is nothing left to cancel.
class AnsweredWait final : public port::PendingWait {
 public:
  void Cancel() override {}
};

}  // namespace

Tracker::Tracker(TrackerOptions options)
    : rdb_(std::move(options.redis)),
      instance_id_(DrawInstanceID(std::move(options.instance_id))),
      hash_key_(StrCat(options.prefix, ":revisions")),
      channel_(options.prefix),
      clock_(*options.clock),
      log_(options.logger.With({{"component", "changes"}})),
      resubscribe_delay_(options.resubscribe_delay),
      repair_interval_(options.repair_interval),
      own_scheduler_(options.scheduler == nullptr ? std::make_unique<ThreadScheduler>() : nullptr),
      scheduler_(options.scheduler != nullptr ? *options.scheduler : *own_scheduler_) {
  latest_change_ = clock_.Now().UTC();
  const int64_t start = latest_change_.UnixMilli();
  for (std::string_view kind : core::changes::kKnownKinds) revisions_.emplace(std::string(kind), start);
  if (!rdb_) return;
  InitRedis();
  if (options.defer_redis) {
    sender_ = std::make_unique<redis::OrderedSender>(rdb_, redis::OrderedSender::kDefaultCapacity, kTrackerSendLinger);
  }
  if (options.start) Start();
}

void Tracker::Start() {
  if (!rdb_) return;
  std::lock_guard lock(start_mu_);
  if (started_ || closing_.load()) return;
  started_ = true;
  (void)repair_thread_.Start([this](std::stop_token) { RepairLoop(); });
  Subscribe();
}

Tracker::~Tracker() {
  Close();
  if (sender_) sender_->Close();
  if (own_scheduler_) own_scheduler_->Stop();
}

std::unique_ptr<Tracker> NewTracker(std::shared_ptr<redis::Client> redis, std::string instance_id) {
  TrackerOptions o;
  o.redis = std::move(redis);
  o.instance_id = std::move(instance_id);
  return std::make_unique<Tracker>(std::move(o));
}

// ---- Redis

void Tracker::InitRedis() {
  const int64_t start = latest_change_.UnixMilli();
  const std::string start_text = std::to_string(start);
  const auto deadline = std::chrono::steady_clock::now() + kTrackerInitTimeout.chrono();
  auto left = [&] {
    return Duration::Nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  for (std::string_view kind : core::changes::kKnownKinds) {
    const Duration d = left();
    if (d <= Duration()) return;
    (void)rdb_->Do({"HSETNX", hash_key_, kind, start_text}, d);
  }
  const Duration d = left();
  if (d <= Duration()) return;
  auto all = rdb_->Do({"HGETALL", hash_key_}, d);
  if (!all || !all->IsArray()) return;
  const auto& e = all->elements();
  std::unique_lock lock(mu_);
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    const int64_t v = DigitsOf(e[i + 1].str());
    if (v > 0) revisions_[std::string(CanonicalKind(e[i].str()))] = v;
  }
}

void Tracker::Subscribe() {
  redis::SubscriberOptions o;
  o.Channels = {channel_};
  o.OnMessage = [this](std::string_view, std::string_view payload) { OnMessage(payload); };
  o.OnSubscribed = [this] { OnSubscribed(); };
  o.OnError = [this](const Error& e) {
    if (closing_.load()) return;
    log_.Error("changes_subscribe_failed", {{"error", e.message()}});
  };
  o.Resubscribe = true;
  o.ResubscribeDelay = resubscribe_delay_;
  subscriber_ = rdb_->NewSubscriber(std::move(o));
  (void)subscriber_->Start();
}

void Tracker::OnSubscribed() {
  // Announcements made before the subscription stood (since the start, or
  // while it was down) were missed.
  CatchUp();
}

void Tracker::OnMessage(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !v->is_object()) return;
  json::ObjectReader r(*v);
  std::string kind, src;
  int64_t rev = 0;
  bool repair = false;
  r.Field("kind", kind);
  r.Field("rev", rev);
  r.Field("src", src);
  r.Field("repair", repair);
  if (!r.ok() || kind.empty() || src == instance_id_) return;
  if (repair && IsRecordKind(CanonicalKind(kind))) {
    // A count that reached Redis late: its record was reloaded long ago.
    std::vector<Finished> fin;
    {
      std::unique_lock lock(mu_);
      const std::string canon(CanonicalKind(kind));
      int64_t& cur = revisions_[canon];
      if (rev <= cur) return;
      cur = rev;
      latest_change_ = clock_.Now().UTC();
      WakeWaitersLocked(canon, fin);
    }
    RunFinished(fin);
    return;
  }
  ApplyRemote(kind, rev);
}

void Tracker::CatchUp() {
  auto all = rdb_->Do({"HGETALL", hash_key_}, kTrackerRedisTimeout);
  if (!all || !all->IsArray()) return;
  const auto& e = all->elements();
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    const Time now = clock_.Now().UTC();
    for (size_t i = 0; i + 1 < e.size(); i += 2) {
      const std::string canon(CanonicalKind(e[i].str()));
      if (IsRecordKind(canon)) continue;  // the registry sync catches up on those
      const int64_t v = DigitsOf(e[i + 1].str());
      int64_t& cur = revisions_[canon];
      if (v <= cur) continue;
      cur = v;
      latest_change_ = now;
      WakeWaitersLocked(canon, fin);
    }
  }
  RunFinished(fin);
}

void Tracker::Publish(const std::string& kind, int64_t revision, bool repair) {
  json::Writer w;
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("rev", revision);
  w.Field("src", instance_id_);
  if (repair) w.Field("repair", true);
  w.EndObject();
  auto r = rdb_->Do({"PUBLISH", channel_, w.Take()}, kTrackerRedisTimeout);
  if (!r) {
    redis_behind_.store(true);
    QueueRepair(kind, false);
  }
}

void Tracker::QueueRepair(const std::string& kind, bool count) {
  std::lock_guard lock(repair_mu_);
  if (repair_stop_) return;
  if (count) {
    ++repair_counts_[kind];
  } else {
    repair_announce_.insert(kind);
  }
  repair_cv_.notify_all();
}

void Tracker::RepairLoop() {
  std::unique_lock lock(repair_mu_);
  for (;;) {
    repair_cv_.wait(lock, [&] { return repair_stop_ || !repair_counts_.empty() || !repair_announce_.empty(); });
    if (repair_stop_) return;
    // Redis has just failed: give it a moment.
    if (repair_cv_.wait_for(lock, repair_interval_.chrono(), [&] { return repair_stop_; })) return;
    auto counts = std::move(repair_counts_);
    auto announce = std::move(repair_announce_);
    repair_counts_.clear();
    repair_announce_.clear();
    lock.unlock();
    for (const auto& [kind, n] : counts) {
      auto r = CountInRedis(kind, n);
      if (!r) {
        std::lock_guard relock(repair_mu_);
        repair_counts_[kind] += n;
        continue;
      }
      const int64_t v = *r;
      std::vector<Finished> fin;
      {
        std::unique_lock tl(mu_);
        int64_t& cur = revisions_[kind];
        if (v > cur) {
          cur = v;
          latest_change_ = clock_.Now().UTC();
          WakeWaitersLocked(kind, fin);
        }
      }
      RunFinished(fin);
      Publish(kind, v, true);
      announce.erase(kind);
    }
    for (const std::string& kind : announce) {
      auto r = rdb_->Do({"HGET", hash_key_, kind}, kTrackerRedisTimeout);
      if (!r) {
        QueueRepair(kind, false);
        continue;
      }
      const int64_t v = ParsePositive(r->str());
      if (v > 0) Publish(kind, v, true);
    }
    lock.lock();
    // Caught up: the counts of later changes go to Redis again. (One queued
    // meanwhile keeps Incr off Redis for one more round.)
    if (repair_counts_.empty() && repair_announce_.empty()) redis_behind_.store(false);
  }
}

// ---- counting

Result<int64_t> Tracker::CountInRedis(const std::string& kind, int64_t n) {
  auto r = rdb_->Do({"HINCRBY", hash_key_, kind, std::to_string(n)}, kTrackerRedisTimeout);
  if (!r) return r.error();
  if (!r->IsInteger()) return Error(StrCat("unexpected reply ", redis::DebugString(*r)));
  int64_t local = 0;
  {
    std::unique_lock lock(mu_);
    auto it = revisions_.find(kind);
    if (it != revisions_.end()) local = it->second;
  }
  if (r->integer() > local) return r->integer();
  // Redis is behind what this gateway has shown (it lost its data, or a
  // count of ours has not reached it yet): raise it, so that the other
  // gateways take the new revision instead of ignoring a lower one.
  const std::string keys[] = {hash_key_};
  const std::string args[] = {kind, std::to_string(local + 1)};
  auto raised = rdb_->Eval(RaiseScript(), keys, args);
  if (!raised) return raised.error();
  if (!raised->IsInteger()) return Error(StrCat("unexpected reply ", redis::DebugString(*raised)));
  return raised->integer();
}

void Tracker::CountDeferred(const std::string& kind, int64_t revision) {
  // The announcement's bytes are those Publish writes, with the revision
  // that the script gets from the hash.
  json::Writer w;
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("rev", int64_t{0});
  w.Field("src", instance_id_);
  w.EndObject();
  const std::string full = w.Take();
  constexpr std::string_view kRev = ",\"rev\":";
  const size_t at = full.find(StrCat(kRev, "0,"));  // the kind is quoted: its text has no bare quote
  std::string prefix = full.substr(0, at + kRev.size());
  std::string suffix = full.substr(at + kRev.size() + 1);
  sender_->Send({"EVAL", CountScript().source(), "1", hash_key_, kind, std::to_string(revision), channel_,
                 std::move(prefix), std::move(suffix)},
                [this, kind](Result<redis::Reply> r) {
                  if (!r) return OnCounted(kind, r.error());
                  std::optional<int64_t> v;
                  if (r->IsString()) v = base::ParseInt64(r->str());
                  if (!v) return OnCounted(kind, Error(StrCat("unexpected reply ", redis::DebugString(*r))));
                  OnCounted(kind, *v);
                });
}

void Tracker::OnCounted(const std::string& kind, Result<int64_t> counted) {
  if (!counted) {
    // Counted here already; the repair task counts it in Redis.
    log_.Error("redis_hincrby_failed", {{"kind", kind}, {"error", counted.error().message()}});
    redis_behind_.store(true);
    QueueRepair(kind, true);
    return;
  }
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[kind];
    if (*counted > cur) {
      cur = *counted;
      latest_change_ = clock_.Now().UTC();
      WakeWaitersLocked(kind, fin);
    }
  }
  RunFinished(fin);
}

int64_t Tracker::BumpLocked(const std::string& kind, Time now) {
  int64_t& cur = revisions_[kind];
  ++cur;
  latest_change_ = now;
  return cur;
}

int64_t Tracker::Incr(std::string_view kind) {
  const std::string canon(CanonicalKind(kind));
  const Time now = clock_.Now().UTC();
  std::vector<Finished> fin;
  int64_t rev = 0;
  if (rdb_ && redis_behind_.load()) {
    QueueRepair(canon, true);
  } else if (sender_) {
    {
      std::unique_lock lock(mu_);
      rev = BumpLocked(canon, now);
      WakeWaitersLocked(canon, fin);
    }
    RunFinished(fin);
    CountDeferred(canon, rev);
    return rev;
  } else if (rdb_) {
    auto r = CountInRedis(canon, 1);
    if (r) {
      {
        std::unique_lock lock(mu_);
        int64_t& cur = revisions_[canon];
        // Redis's count; never one that clients of this gateway have seen
        // already (a change counted meanwhile by another gateway's message
        // can race this one).
        cur = std::max(cur + 1, *r);
        rev = cur;
        latest_change_ = now;
        WakeWaitersLocked(canon, fin);
      }
      RunFinished(fin);
      Publish(canon, *r, false);
      return rev;
    }
    log_.Error("redis_hincrby_failed", {{"kind", canon}, {"error", r.error().message()}});
    redis_behind_.store(true);
    QueueRepair(canon, true);
  }
  {
    std::unique_lock lock(mu_);
    rev = BumpLocked(canon, now);
    WakeWaitersLocked(canon, fin);
  }
  RunFinished(fin);
  return rev;
}

void Tracker::Wake(std::string_view kind) {
  const std::string canon(CanonicalKind(kind));
  int64_t stored = 0;
  if (rdb_) {
    auto r = rdb_->Do({"HGET", hash_key_, canon}, kTrackerRedisTimeout);
    if (r && r->IsString()) stored = ParsePositive(r->str());
  }
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    if (stored > 0) {
      int64_t& cur = revisions_[canon];
      if (stored > cur) cur = stored;
      latest_change_ = clock_.Now().UTC();
    }
    WakeWaitersLocked(canon, fin);
  }
  RunFinished(fin);
}

void Tracker::ApplyRemote(std::string_view kind, int64_t revision) {
  const std::string canon(CanonicalKind(kind));
  if (IsRecordKind(canon)) return;
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[canon];
    if (revision > cur) cur = revision;
    latest_change_ = clock_.Now().UTC();
    WakeWaitersLocked(canon, fin);
  }
  RunFinished(fin);
}

port::ChangeSnapshot Tracker::Current() const {
  std::unique_lock lock(mu_);
  return {revisions_, latest_change_};
}

// ---- waiting

void Tracker::WakeWaitersLocked(const std::string& kind, std::vector<Finished>& out) {
  std::vector<std::shared_ptr<Waiter>> now;
  for (auto& [id, w] : waiters_) {
    if (w->woken || !w->Watches(kind)) continue;
    w->woken = true;
    --parked_;
    if (settle_window_ > Duration()) {
      // Changes made during the settle window go into the same answer.
      w->settle_timer = scheduler_.After(settle_window_, [this, w = w] { OnSettled(w); });
    } else {
      now.push_back(w);
    }
  }
  for (auto& w : now) FinishLocked(*w, true, out);
}

void Tracker::RemoveLocked(Waiter& w) {
  if (!w.woken) --parked_;
  waiters_.erase(w.id);
  if (w.hold_timer != 0) scheduler_.Cancel(w.hold_timer);
  if (w.settle_timer != 0) scheduler_.Cancel(w.settle_timer);
  w.finished.store(true, std::memory_order_release);
}

void Tracker::FinishLocked(Waiter& w, bool woken, std::vector<Finished>& out) {
  if (w.finished.load(std::memory_order_relaxed)) return;
  RemoveLocked(w);
  out.push_back({std::move(w.done), port::WaitOutcome{revisions_, latest_change_, woken}});
}

void Tracker::RunFinished(std::vector<Finished>& finished) {
  for (Finished& f : finished) {
    if (f.done) f.done(std::move(f.outcome));
  }
  finished.clear();
}

void Tracker::OnHold(const std::shared_ptr<Waiter>& w) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    // A hold that ends during the settle window ends the settle early.
    FinishLocked(*w, w->woken, fin);
  }
  RunFinished(fin);
}

void Tracker::OnSettled(const std::shared_ptr<Waiter>& w) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    FinishLocked(*w, true, fin);
  }
  RunFinished(fin);
}

void Tracker::CancelWait(const std::shared_ptr<Waiter>& w) {
  Callback done;
  {
    std::unique_lock lock(mu_);
    if (w->finished.load(std::memory_order_relaxed)) return;
    RemoveLocked(*w);
    done = std::move(w->done);
  }
  if (done) done(port::WaitOutcome{});
}

std::shared_ptr<port::PendingWait> Tracker::WaitAsync(const Table& since, Duration hold,
                                                      std::function<void(port::WaitOutcome)> done) {
  std::shared_ptr<Waiter> w;
  std::function<void()> on_park;
  std::optional<port::WaitOutcome> at_once;
  {
    std::unique_lock lock(mu_);
    bool known = false, differs = false;
    for (const auto& [kind, rev] : since) {
      auto it = revisions_.find(std::string(CanonicalKind(kind)));
      if (it == revisions_.end()) continue;
      known = true;
      if (it->second != rev) differs = true;
    }
    if (since.empty() || differs || !known) {
      at_once = port::WaitOutcome{revisions_, latest_change_, false};
    } else if (closed_) {
      at_once = port::WaitOutcome{revisions_, latest_change_, true};
    } else {
      w = std::make_shared<Waiter>(this, ++next_waiter_id_, core::changes::WatchedKinds(since), std::move(done));
      waiters_.emplace(w->id, w);
      ++parked_;
      w->hold_timer = scheduler_.After(hold, [this, w] { OnHold(w); });
      on_park = on_park_;
    }
  }
  if (at_once) {
    done(std::move(*at_once));
    return std::make_shared<AnsweredWait>();
  }
  if (on_park) on_park();
  return w;
}

port::WaitOutcome Tracker::Wait(std::stop_token cancel, const Table& since, Duration hold) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<port::WaitOutcome> outcome;
  };
  auto st = std::make_shared<State>();
  auto pending = WaitAsync(since, hold, [st](port::WaitOutcome o) {
    std::lock_guard lock(st->mu);
    st->outcome = std::move(o);
    st->cv.notify_all();
  });
  std::stop_callback on_cancel(cancel, [&pending] { pending->Cancel(); });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->outcome.has_value(); });
  return std::move(*st->outcome);
}

port::SlotGrant Tracker::AcquireSlot(std::string_view key) {
  if (key.empty()) return {[] {}, true};
  std::string k(key);
  {
    std::lock_guard lock(slots_mu_);
    int& held = active_slots_[k];
    if (held >= 2) return {};
    ++held;
  }
  auto once = std::make_shared<std::once_flag>();
  return {[this, once, k = std::move(k)] {
            std::call_once(*once, [&] {
              std::lock_guard lock(slots_mu_);
              auto it = active_slots_.find(k);
              if (it == active_slots_.end()) return;
              if (--it->second < 1) active_slots_.erase(it);
            });
          },
          true};
}

void Tracker::Close() {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<Waiter>> all;
    all.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) all.push_back(w);
    for (auto& w : all) FinishLocked(*w, true, fin);
  }
  RunFinished(fin);
  closing_.store(true);
  std::lock_guard start_lock(start_mu_);  // a Start under way finishes first; none after it
  if (subscriber_) subscriber_->Stop();
  {
    std::lock_guard lock(repair_mu_);
    repair_stop_ = true;
    repair_cv_.notify_all();
  }
  repair_thread_.Stop();
}

void Tracker::SetSettleWindow(Duration d) {
  std::unique_lock lock(mu_);
  settle_window_ = d;
}

void Tracker::SetOnPark(std::function<void()> cb) {
  std::unique_lock lock(mu_);
  on_park_ = std::move(cb);
}

int Tracker::WaiterCount() const {
  std::unique_lock lock(mu_);
  return parked_;
}

}  // namespace kovrin::adapter::cluster
