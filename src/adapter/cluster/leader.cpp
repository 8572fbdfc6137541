#include "adapter/cluster/leader.h"

#include <utility>

#include "redis/client.h"

namespace kovrin::adapter::cluster {
namespace {

// KEYS[1] the lease key; ARGV[1] the instance id, ARGV[2] the lease in ms.
const redis::Script& AcquireScript() {
  static const redis::Script s(R"(local v = redis.call('GET', KEYS[1])
if not v then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1
end
if v == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0)");
  return s;
}

base::Duration AtLeast3ms(base::Duration d) {
  return d < base::Duration::Milliseconds(3) ? base::Duration::Milliseconds(3) : d;
}

}  // namespace

RedisLeader::RedisLeader(std::shared_ptr<redis::Client> rdb, std::string key, std::string id, base::Duration lease,
                         bool start)
    : rdb_(std::move(rdb)),
      key_(std::move(key)),
      id_(std::move(id)),
      lease_(AtLeast3ms(lease)),
      interval_(base::Duration::Nanoseconds(lease_.Nanoseconds() / 3)) {
  // Built before any lease task can run, as the scripts are.
  (void)AcquireScript();
  (void)redis::DeleteIfValueScript();
  if (start) Start();
}

void RedisLeader::Start() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
  }
  // A Stop in between leaves the task stopped: this then starts nothing.
  (void)thread_.Start([this](std::stop_token) { Run(); });
}

RedisLeader::~RedisLeader() { Stop(); }

std::unique_ptr<RedisLeader> NewRedisLeader(std::shared_ptr<redis::Client> rdb, std::string key, std::string id,
                                            base::Duration lease) {
  return std::make_unique<RedisLeader>(std::move(rdb), std::move(key), std::move(id), lease);
}

bool RedisLeader::IsLeader() const {
  const int64_t until = leader_until_.load(std::memory_order_acquire);
  return until != 0 && Clock::now().time_since_epoch().count() < until;
}

void RedisLeader::Attempt() {
  // Counted from before the call: the server's expiry starts later still.
  const auto sent = Clock::now();
  const std::string keys[] = {key_};
  const std::string args[] = {id_, std::to_string(lease_.Milliseconds())};
  auto r = rdb_->Eval(AcquireScript(), keys, args);
  if (r && r->IsInteger() && r->integer() == 1) {
    const auto until = sent + std::chrono::nanoseconds(lease_.Nanoseconds() * 2 / 3);
    leader_until_.store(until.time_since_epoch().count(), std::memory_order_release);
  } else {
    leader_until_.store(0, std::memory_order_release);
  }
  attempts_.fetch_add(1);
}

void RedisLeader::Run() {
  Attempt();
  auto next = Clock::now() + interval_.chrono();
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [&] { return quit_; })) break;
    lock.unlock();
    Attempt();
    // A tick that ran late is not made up for by a burst.
    next += interval_.chrono();
    if (next < Clock::now()) next = Clock::now() + interval_.chrono();
    lock.lock();
  }
  lock.unlock();
  const std::string keys[] = {key_};
  const std::string args[] = {id_};
  (void)rdb_->Eval(redis::DeleteIfValueScript(), keys, args);
  leader_until_.store(0, std::memory_order_release);
}

void RedisLeader::Stop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  // Every caller returns once the task has released the lease and ended.
  thread_.Stop();
}

}  // namespace kovrin::adapter::cluster
