// The root guard of the gateway (port::RootGuard): one promotion at a time in
// the process and, with Redis, one at a time among every gateway on the
// server, through a short-lived lock key taken with SET NX.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "port/root_guard.h"

namespace kovrin::redis {
class Client;
}

namespace kovrin::adapter::cluster {

inline constexpr std::string_view kBootstrapLockKey = "kovrin:bootstrap";

struct RootGuardOptions {
  // None: this process only.
  std::shared_ptr<redis::Client> redis;
  std::string key = std::string(kBootstrapLockKey);
  // The lock ends by itself this long after it was taken, so a gateway that
  // dies holding it blocks nobody for longer. Well above the few database
  // statements a promotion makes.
  base::Duration lock_ttl = base::Duration::Seconds(10);
  // How long Acquire waits for the process's turn and then for the lock.
  base::Duration wait = base::Duration::Seconds(15);
  // How often a waiter asks again for a lock another gateway holds.
  base::Duration poll = base::Duration::Milliseconds(20);
};

class RootGuard final : public port::RootGuard {
 public:
  explicit RootGuard(RootGuardOptions options);
  ~RootGuard() override;
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

  // Errors: "root guard: another promotion is still running" (the process's
  // turn did not come within the wait), "root guard: held by another
  // gateway" (the lock stayed taken for the wait), "root guard: <redis
  // error>". Nothing is held after an error.
  Result<std::unique_ptr<Hold>> Acquire() override;

 private:
  class RedisHold;
  void Release();

  const RootGuardOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_: a Hold of this process exists
};

}  // namespace kovrin::adapter::cluster
