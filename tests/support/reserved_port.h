// A loopback TCP port a test server can stop on and start again on.
//
// A port that bind(0) hands out is free only until the next bind(0): once the
// server on it is killed, any test process on the machine may be given it,
// and the restart fails or, worse, the test talks to another test's server.
// A reserved port comes from below the kernel's ephemeral range, where bind(0)
// never looks, and a lock file that every test process honours keeps it from
// being reserved twice until the ReservedPort goes.
#pragma once

#include <cstdint>

namespace kovrin::testing {

class ReservedPort {
 public:
  ReservedPort();  // port() is 0 if none could be reserved
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int lock_fd_ = -1;
};

}  // namespace kovrin::testing
