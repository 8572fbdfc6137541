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

}  // namespace
}  // namespace kovrin::testing
