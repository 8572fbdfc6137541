// A TCP proxy on 127.0.0.1 for tests that need one client's connection to a
// server to hang while others go on: Pause stops moving bytes (both ways, on
// every connection through it, new ones included) without closing
// anything; Resume moves them again. One thread, poll(2).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovrin::testing {

class FaultProxy {
 public:
  // Forwards to 127.0.0.1:`target_port`.
  explicit FaultProxy(uint16_t target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // "127.0.0.1:<port>" of the proxy.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Pause();
  void Resume();

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };
  void Run();
  void Wake();

  uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool paused_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::vector<Pair> pairs_;  // the proxy thread's only
  std::thread thread_;
};

}  // namespace kovrin::testing
