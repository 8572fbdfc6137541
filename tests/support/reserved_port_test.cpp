#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace kovrin::testing {
namespace {

// Every open of a lock file has a lock of its own, so ports held in this
// process stand for ports held by any other test process.
TEST(ReservedPort, HeldPortsAreNeverHandedOutTwiceAndLieBelowTheEphemeralRange) {
  std::vector<std::unique_ptr<ReservedPort>> held;
  std::set<uint16_t> seen;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<ReservedPort>());
    const uint16_t port = held.back()->port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << port << " reserved twice";
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 32768);
  }
}

// A run of ports (swtpm takes its port and the next) is held whole: no port
// of it goes to a single reservation or to another run.
TEST(ReservedPort, RunsOfPortsAreHeldWhole) {
  std::vector<std::unique_ptr<ReservedPort>> held;
  std::set<int> seen;
  for (int i = 0; i < 100; ++i) {
    const int count = i % 2 == 0 ? 2 : 1;
    held.push_back(std::make_unique<ReservedPort>(count));
    const int first = held.back()->port();
    ASSERT_NE(first, 0);
    for (int port = first; port < first + count; ++port) {
      EXPECT_TRUE(seen.insert(port).second) << port << " reserved twice";
      EXPECT_GE(port, 20000);
      EXPECT_LT(port, 32000);
    }
  }
}

}  // namespace
}  // namespace kovrin::testing
