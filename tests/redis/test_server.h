// A private redis-server for tests that kill, pause or restart their server,
// or drop its clients, which must never happen to the shared one.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/reserved_port.h"
#include "support/test_env.h"

namespace kovrin::testing {

class PrivateRedis {
 public:
  // `binary` is the redis-server program; `extra_args` go after the
  // defaults (e.g. {"--requirepass", "secret"}).
  explicit PrivateRedis(std::string binary, std::vector<std::string> extra_args = {});
  ~PrivateRedis();  // Kill()
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts the server and returns once it accepts connections; after a Kill
  // it comes back on the same port.
  ::testing::AssertionResult Start();
  // SIGKILL, and waits until the process is gone.
  void Kill();
  // SIGSTOP / SIGCONT: a server that accepts but does not answer.
  void Pause();
  void Resume();

  // "127.0.0.1:<port>"
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_ ? port_->port() : 0); }

 private:
  std::string binary_;
  std::vector<std::string> extra_args_;
  TempDir dir_;
  std::unique_ptr<ReservedPort> port_;  // held until the server goes, across restarts
  pid_t pid_ = -1;
  std::thread drain_;  // reads the server's output until it exits
};

// A fresh key prefix under "kovrin:" for a test on the shared server.
std::string UniqueRedisPrefix();

}  // namespace kovrin::testing
