/*
 * Takes two locks in a fixed order, first the process's flag held_ and then a Redis key, so at
 * most one thread per guard polls Redis. Acquire returns a hold whose destructor undoes both in
 * reverse, and an error after the flag was taken clears it again. The guard must outlive its
 * holds, which keep a reference to it.
 */
#include "adapter/cluster/root_guard.h"

#include <chrono>
#include <thread>

#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "redis/client.h"

namespace kovrin::adapter::cluster {

class RootGuard::RedisHold final : public port::RootGuard::Hold {
 public:
  RedisHold(RootGuard& guard, std::shared_ptr<redis::Client> rdb, std::string key, std::string token)
      : guard_(guard), rdb_(std::move(rdb)), key_(std::move(key)), token_(std::move(token)) {}
  ~RedisHold() override {
    if (rdb_) {
      const std::string keys[] = {key_};
      const std::string args[] = {token_};
      // A release that fails leaves the lock to its expiry.
      (void)rdb_->Eval(redis::DeleteIfValueScript(), keys, args);
    }
    guard_.Release();  // the process's turn goes last
  }

 private:
  RootGuard& guard_;
  std::shared_ptr<redis::Client> rdb_;
  std::string key_;
  std::string token_;
};

RootGuard::RootGuard(RootGuardOptions options) : opts_(std::move(options)) {}

RootGuard::~RootGuard() = default;

void RootGuard::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

Result<std::unique_ptr<port::RootGuard::Hold>> RootGuard::Acquire() {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both waits: with the default 15 s, a caller that spent 12 s on the
  // process's turn has about 3 s left for the Redis lock.
  const auto deadline = Clock::now() + opts_.wait.chrono();
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !held_; })) {
      return Error("root guard: another promotion is still running");
    }
    held_ = true;
  }
  if (!opts_.redis) return std::unique_ptr<Hold>(new RedisHold(*this, nullptr, "", ""));

  // From here on an error gives the process's turn back.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Hold>> {
    Release();
    return e;
  };
  auto token = crypto::RandomBytes(16);
  if (!token) return fail(token.error().Wrap("root guard"));
  // The token is both the key's value and the release script's argument, so a hold whose key has
  // expired can be told from the next owner.
  const std::string token_text = base::HexEncode(*token);
  const std::string ttl_ms = std::to_string(opts_.lock_ttl.Milliseconds());
  while (true) {
    auto r = opts_.redis->Do({"SET", opts_.key, token_text, "NX", "PX", ttl_ms});
    if (!r) return fail(r.error().Wrap("root guard"));
    if (!r->IsNil()) return std::unique_ptr<Hold>(new RedisHold(*this, opts_.redis, opts_.key, token_text));
    // Checked after the attempt, so the lock is tried at least once even when the first wait used
    // up the time.
    if (Clock::now() >= deadline) return fail(Error("root guard: held by another gateway"));
    std::this_thread::sleep_for(opts_.poll.chrono());
  }
}

}  // namespace kovrin::adapter::cluster
