/*
 * Lets one holder at a time through, first among this process's threads with a timed mutex, then
 * among gateways with an expiring Redis key if a client is configured. Acquire returns a hold
 * whose destructor gives both back, so the caller keeps it for as long as the work lasts.
 */
#include "gateway/root_guard.h"

#include <chrono>
#include <thread>

#include "base/bytes.h"
#include "base/strings.h"
#include "redis/client.h"

namespace kovrin::gateway {
namespace {

// KEYS[1] the lock key; ARGV[1] the holder's token. Deletes only a lock that
// is still this holder's (it may have expired and been taken by another).
const redis::Script& ReleaseScript() {
  static const redis::Script s(R"(if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0)");
  return s;
}

}  // namespace

class RootGuard::RedisHold final : public port::RootGuard::Hold {
 public:
  RedisHold(std::unique_lock<std::timed_mutex> turn, std::shared_ptr<redis::Client> rdb, std::string key,
            std::string token)
      : turn_(std::move(turn)), rdb_(std::move(rdb)), key_(std::move(key)), token_(std::move(token)) {}
  // The body runs before the members go, so the Redis key is given back while the mutex is still
  // held.
  ~RedisHold() override {
    if (!rdb_) return;
    const std::string keys[] = {key_};
    const std::string args[] = {token_};
    // A release that fails leaves the lock to its expiry.
    (void)rdb_->Eval(ReleaseScript(), keys, args);
  }

 private:
  std::unique_lock<std::timed_mutex> turn_;  // released last
  std::shared_ptr<redis::Client> rdb_;
  std::string key_;
  std::string token_;
};

RootGuard::RootGuard(RootGuardOptions options) : opts_(std::move(options)) { (void)ReleaseScript(); }

RootGuard::~RootGuard() = default;

Result<std::unique_ptr<port::RootGuard::Hold>> RootGuard::Acquire() {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both waits: with a wait of 10 s, 4 s spent on the mutex leave 6 s for
  // Redis.
  const auto deadline = Clock::now() + opts_.wait.chrono();
  std::unique_lock turn(mu_, std::defer_lock);
  if (!turn.try_lock_until(deadline)) return Error("root guard: another promotion is still running");
  if (!opts_.redis) return std::unique_ptr<Hold>(new RedisHold(std::move(turn), nullptr, "", ""));

  auto token = base::RandomBytes(16);
  if (!token) return token.error().Wrap("root guard");
  const std::string token_text = base::HexEncode(*token);
  const std::string ttl_ms = std::to_string(opts_.lock_ttl.Milliseconds());
  while (true) {
    // NX sets the key only if it is absent, so a nil reply means another holder has it; PX lets it
    // expire if that holder dies.
    auto r = opts_.redis->Do({"SET", opts_.key, token_text, "NX", "PX", ttl_ms});
    if (!r) return r.error().Wrap("root guard");
    if (!r->IsNil()) {
      return std::unique_ptr<Hold>(new RedisHold(std::move(turn), opts_.redis, opts_.key, token_text));
    }
    // Tested after the attempt, so Redis is asked at least once even if the mutex took the whole
    // wait.
    if (Clock::now() >= deadline) return Error("root guard: held by another gateway");
    std::this_thread::sleep_for(opts_.poll.chrono());
  }
}

}  // namespace kovrin::gateway
