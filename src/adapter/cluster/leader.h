// The leader lease: which one of the gateways sharing a Redis server runs
// the sweeps over shared state. The holder keeps a key ("kovrin:leader")
// holding its instance id with an expiry of the lease (15 s), renewed every
// third of it by a Lua script that writes or renews only its own id; Stop
// deletes the key only while it still holds this id.
//
// A holder whose renewals stop succeeding (Redis gone, or a connection
// that hangs) stops calling itself leader two thirds of a lease after the
// last successful renewal was sent, by its own clock and without waiting for
// any answer: well before the key can expire on the server and another
// gateway take over, so that two gateways never sweep at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/background_task.h"
#include "base/time.h"
#include "port/leader_elector.h"

namespace kovrin::redis {
class Client;
}

namespace kovrin::adapter::cluster {

inline constexpr std::string_view kLeaderKey = "kovrin:leader";
inline constexpr base::Duration kLeaseDuration = base::Duration::Seconds(15);

class RedisLeader final : public port::LeaderElector {
 public:
  // Starts the lease task at once (the first attempt runs on it), unless
  // `start` is false: then Start does; does not wait for the first
  // acquisition. A lease below 3 ms is taken as 3 ms.
  RedisLeader(std::shared_ptr<redis::Client> rdb, std::string key, std::string id, base::Duration lease,
              bool start = true);
  // Stop().
  ~RedisLeader() override;
  RedisLeader(const RedisLeader&) = delete;
  RedisLeader& operator=(const RedisLeader&) = delete;

  bool IsLeader() const override;
  // Starts the lease task of a leader made with `start` false; later calls,
  // and calls after Stop, do nothing.
  void Start() override;
  // Releases the lease (when held) and ends the task; later calls do
  // nothing.
  void Stop() override;

  const std::string& id() const { return id_; }
  // Acquire-or-renew attempts made so far (tests).
  int64_t attempts() const { return attempts_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  // One acquire-or-renew.
  void Attempt();

  const std::shared_ptr<redis::Client> rdb_;
  const std::string key_;
  const std::string id_;
  const base::Duration lease_;
  const base::Duration interval_;  // a third of the lease

  // Leader until this steady-clock time (nanoseconds since its epoch); 0: not
  // leader. Written by the lease task only.
  std::atomic<int64_t> leader_until_{0};
  std::atomic<int64_t> attempts_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;  // guarded by mu_
  base::BackgroundTask thread_;  // last: stopped and joined before the fields above go
};

// The gateway's lease: key "kovrin:leader", a fresh random instance id, 15 s.
std::unique_ptr<RedisLeader> NewRedisLeader(std::shared_ptr<redis::Client> rdb, std::string key, std::string id,
                                            base::Duration lease);

}  // namespace kovrin::adapter::cluster
