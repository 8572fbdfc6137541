// Loopback TCP ports for test servers: one a test server can stop on and
// start again on, or a run of consecutive ones for a server that takes its
// port and the next (swtpm).
//
// A port that bind(0) hands out is free only until the next bind(0): once the
// server on it is killed, any test process on the machine may be given it,
// and the restart fails or, worse, the test talks to another test's server.
// Nor is the port after it free: on a busy machine outgoing connections and
// their TIME-WAIT remains hold most of the ephemeral range.
// A reserved port comes from below the kernel's ephemeral range, where bind(0)
// never looks, and a lock file per port that every test process honours
// (scripts/lib/test-servers.sh and the Python tests take theirs the same way)
// keeps it from being reserved twice until the ReservedPort goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kovrin::testing {

class ReservedPort {
 public:
  // `count` consecutive ports, port() the first; port() is 0 if none could
  // be reserved.
  explicit ReservedPort(int count = 1);
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::vector<int> lock_fds_;  // one per port
};

// The use of fixed ports of a test server that several test processes share
// (pebble validates challenges on its own two ports, so every test that
// answers them must listen on those very ports). CTest's resource locks keep
// one run's tests apart; this keeps apart the test runs of every process on
// the machine: an exclusive lock per port, waited for up to `bound`, held
// until the PortsInUse goes (or its process dies).
class PortsInUse {
 public:
  PortsInUse(std::vector<uint16_t> ports, std::chrono::seconds bound);
  ~PortsInUse();
  PortsInUse(const PortsInUse&) = delete;
  PortsInUse& operator=(const PortsInUse&) = delete;

  // Whether every port's lock was taken within the bound.
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::vector<int> lock_fds_;
};

}  // namespace kovrin::testing
