// The replay guard on Redis: shared by every client of the server, held for
// its window, and a failure is never a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/httpapi/native/nonce_guard.h"
#include "base/bytes.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::httpapi::native {
namespace {

class RedisNonceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    redis::Options o;
    o.Addr = addr;
    a_ = std::make_unique<redis::Client>(o);
    b_ = std::make_unique<redis::Client>(o);
    prefix_ = testing::UniqueRedisPrefix();
  }
  std::unique_ptr<redis::Client> a_, b_;
  std::string prefix_;
};

TEST_F(RedisNonceGuardTest, OneUseAcrossClientsUnderAHashedKeyWithExpiry) {
  auto ga = NewRedisNonceGuard(*a_, prefix_);
  auto gb = NewRedisNonceGuard(*b_, prefix_);
  const Duration window = Duration::Seconds(660);
  EXPECT_EQ(ga->Use("dev-1", "n1", window).value(), true);
  EXPECT_EQ(gb->Use("dev-1", "n1", window).value(), false);  // the other gateway sees it
  EXPECT_EQ(gb->Use("dev-2", "n1", window).value(), true);  // same nonce, other key id
  // Pairs whose joined texts would coincide stay apart.
  EXPECT_EQ(ga->Use("dev-1n", "1", window).value(), true);

  std::string pair = "dev-1";
  pair.push_back('\0');
  pair += "n1";
  const std::string key = prefix_ + ":nonce:" + base::Sha256Hex(base::AsBytes(pair));
  auto ttl = a_->Do({"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer(), 650000);
  EXPECT_LE(ttl->integer(), 660000);
}

TEST_F(RedisNonceGuardTest, ConcurrentUsesHaveOneWinner) {
  auto g = NewRedisNonceGuard(*a_, prefix_);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = g->Use("dev-c", "same", Duration::Seconds(660));
      if (r.ok() && *r) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(RedisNonceGuardDown, FailureIsAnError) {
  // Nothing listens on port 1.
  redis::Options o;
  o.Addr = "127.0.0.1:1";
  o.ConnectTimeout = Duration::Milliseconds(500);
  redis::Client c(o);
  auto g = NewRedisNonceGuard(c, "kovrin");
  auto r = g->Use("dev", "n", Duration::Seconds(660));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kovrin::adapter::httpapi::native
