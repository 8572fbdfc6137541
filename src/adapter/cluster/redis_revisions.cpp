#include "adapter/cluster/redis_revisions.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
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

namespace {

// Kinds whose records the registry sync reloads before it wakes anyone.
bool IsRecordKind(std::string_view kind) {
  return kind == "signer" || kind == "device" || kind == "server" || kind == "group" || kind == "rule";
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

RedisRevisions::RedisRevisions(std::shared_ptr<redis::Client> rdb, WaitTable& table, RedisRevisionsOptions options)
    : rdb_(std::move(rdb)),
      table_(table),
      instance_id_(std::move(options.instance_id)),
      hash_key_(StrCat(options.prefix, ":revisions")),
      channel_(options.prefix),
      log_(std::move(options.logger)),
      resubscribe_delay_(options.resubscribe_delay),
      repair_interval_(options.repair_interval) {
  InitRedis(table_.Current().LatestChange.UnixMilli());
  if (options.defer) {
    sender_ = std::make_unique<redis::OrderedSender>(rdb_, redis::OrderedSender::kDefaultCapacity, kTrackerSendLinger);
  }
}

RedisRevisions::~RedisRevisions() {
  Stop();
  if (sender_) sender_->Close();
}

void RedisRevisions::Start() {
  std::lock_guard lock(start_mu_);
  if (started_ || closing_.load()) return;
  started_ = true;
  (void)repair_thread_.Start([this](std::stop_token) { RepairLoop(); });
  Subscribe();
}

void RedisRevisions::Stop() {
  closing_.store(true);
  {
    std::lock_guard start_lock(start_mu_);  // a Start under way finishes first; none after it
    if (subscriber_) subscriber_->Stop();
  }
  {
    std::lock_guard lock(repair_mu_);
    repair_stop_ = true;
    repair_cv_.notify_all();
  }
  repair_thread_.Stop();
}

void RedisRevisions::InitRedis(int64_t start) {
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
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    const int64_t v = DigitsOf(e[i + 1].str());
    if (v > 0) table_.Load(std::string(CanonicalKind(e[i].str())), v);
  }
}

int64_t RedisRevisions::Incr(const std::string& kind, Time now) {
  if (redis_behind_.load()) {
    QueueRepair(kind, true);
    return table_.Bump(kind, now);
  }
  if (sender_) {
    const int64_t rev = table_.Bump(kind, now);
    CountDeferred(kind, rev);
    return rev;
  }
  auto r = CountInRedis(kind, 1);
  if (r) {
    const int64_t rev = table_.BumpTo(kind, *r, now);
    Publish(kind, *r, false);
    return rev;
  }
  log_.Error("redis_hincrby_failed", {{"kind", kind}, {"error", r.error().message()}});
  redis_behind_.store(true);
  QueueRepair(kind, true);
  return table_.Bump(kind, now);
}

int64_t RedisRevisions::Stored(const std::string& kind) {
  auto r = rdb_->Do({"HGET", hash_key_, kind}, kTrackerRedisTimeout);
  return r && r->IsString() ? ParsePositive(r->str()) : 0;
}

void RedisRevisions::Subscribe() {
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

void RedisRevisions::OnSubscribed() {
  // Announcements made before the subscription stood (since the start, or
  // while it was down) were missed.
  CatchUp();
}

void RedisRevisions::OnMessage(std::string_view payload) {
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
    (void)table_.Raise(std::string(CanonicalKind(kind)), rev);
    return;
  }
  const std::string canon(CanonicalKind(kind));
  if (!IsRecordKind(canon)) table_.Adopt(canon, rev);
}

void RedisRevisions::CatchUp() {
  auto all = rdb_->Do({"HGETALL", hash_key_}, kTrackerRedisTimeout);
  if (!all || !all->IsArray()) return;
  const auto& e = all->elements();
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    const std::string canon(CanonicalKind(e[i].str()));
    if (IsRecordKind(canon)) continue;  // the registry sync catches up on those
    (void)table_.Raise(canon, DigitsOf(e[i + 1].str()));
  }
}

void RedisRevisions::Publish(const std::string& kind, int64_t revision, bool repair) {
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

void RedisRevisions::QueueRepair(const std::string& kind, bool count) {
  std::lock_guard lock(repair_mu_);
  if (repair_stop_) return;
  if (count) {
    ++repair_counts_[kind];
  } else {
    repair_announce_.insert(kind);
  }
  repair_cv_.notify_all();
}

void RedisRevisions::RepairLoop() {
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
      (void)table_.Raise(kind, v);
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

Result<int64_t> RedisRevisions::CountInRedis(const std::string& kind, int64_t n) {
  auto r = rdb_->Do({"HINCRBY", hash_key_, kind, std::to_string(n)}, kTrackerRedisTimeout);
  if (!r) return r.error();
  if (!r->IsInteger()) return Error(StrCat("unexpected reply ", redis::DebugString(*r)));
  const int64_t local = table_.Revision(kind);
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

void RedisRevisions::CountDeferred(const std::string& kind, int64_t revision) {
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

void RedisRevisions::OnCounted(const std::string& kind, Result<int64_t> counted) {
  if (!counted) {
    // Counted here already; the repair task counts it in Redis.
    log_.Error("redis_hincrby_failed", {{"kind", kind}, {"error", counted.error().message()}});
    redis_behind_.store(true);
    QueueRepair(kind, true);
    return;
  }
  (void)table_.Raise(kind, *counted);
}

}  // namespace kovrin::adapter::cluster
