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

}  // namespace kovrin::testing
