// The replay guard on Redis: shared by every client of the server, held for
// its window, and a failure is never a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/state/nonce_guard.h"
#include "base/bytes.h"
#include "crypto/digest.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::state {
namespace {

int64_t Now() { return Time::Now().Unix(); }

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
  EXPECT_EQ(ga->Use("dev-1", "n1", Now(), window).value(), true);
  EXPECT_EQ(gb->Use("dev-1", "n1", Now(), window).value(), false);  // the other gateway sees it
  EXPECT_EQ(gb->Use("dev-2", "n1", Now(), window).value(), true);  // same nonce, other key id
  // Pairs whose joined texts would coincide stay apart.
  EXPECT_EQ(ga->Use("dev-1n", "1", Now(), window).value(), true);

  std::string pair = "dev-1";
  pair.push_back('\0');
  pair += "n1";
  const std::string key = prefix_ + ":nonce:" + crypto::Sha256Hex(base::AsBytes(pair));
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
      auto r = g->Use("dev-c", "same", Now(), Duration::Seconds(660));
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
  auto r = g->Use("dev", "n", Now(), Duration::Seconds(660));
  EXPECT_FALSE(r.ok());
}

// Redis without persistence forgets the nonces when it restarts: what was
// signed before the guard's client lost the server is refused from then on,
// on every client that saw the loss; what is signed later passes once.
TEST(RedisNonceGuardRestart, RequestsSignedBeforeTheLossAreReplays) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", binary);
  testing::PrivateRedis server(binary);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  o.CommandTimeout = Duration::Milliseconds(500);
  redis::Client a(o), b(o);
  auto ga = NewRedisNonceGuard(a, "kovrin");
  auto gb = NewRedisNonceGuard(b, "kovrin");
  const Duration window = Duration::Seconds(660);
  const int64_t before = Now() - 1;  // signed a second ago
  ASSERT_EQ(ga->Use("dev-r", "n-before", before, window).value(), true);
  EXPECT_EQ(gb->Use("dev-r", "n-before", before, window).value(), false);
  EXPECT_FALSE(a.MemoryLostAt().has_value());

  server.Kill();
  ASSERT_TRUE(server.Start());
  // The server holds no nonce now; both gateways refuse the old request,
  // and any other signed before the loss.
  EXPECT_EQ(ga->Use("dev-r", "n-before", before, window).value(), false);
  EXPECT_EQ(gb->Use("dev-r", "n-before", before, window).value(), false);
  EXPECT_EQ(gb->Use("dev-r", "n-other", before, window).value(), false);
  ASSERT_TRUE(a.MemoryLostAt().has_value());
  EXPECT_GE(a.MemoryLostAt()->Unix(), before);
  // Signed after the loss: once, as before.
  const int64_t after = a.MemoryLostAt()->Unix() + 1;
  EXPECT_EQ(ga->Use("dev-r", "n-after", after, window).value(), true);
  EXPECT_EQ(gb->Use("dev-r", "n-after", after, window).value(), false);
}

// A server out of reach for longer than the client's time-out may have lost
// its memory without a new run id being seen: a loss too, from the first
// failure on.
TEST(RedisNonceGuardRestart, AnOutageLongerThanTheTimeOutIsALoss) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", binary);
  testing::PrivateRedis server(binary);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  o.CommandTimeout = Duration::Milliseconds(200);
  o.ConnectTimeout = Duration::Milliseconds(200);
  redis::Client a(o);
  auto g = NewRedisNonceGuard(a, "kovrin");
  const int64_t before = Now() - 1;
  ASSERT_EQ(g->Use("dev-o", "n1", before, Duration::Seconds(660)).value(), true);
  server.Pause();
  // Two failures, each a whole time-out long: the outage outlasts it.
  EXPECT_FALSE(g->Use("dev-o", "n2", before, Duration::Seconds(660)).ok());
  EXPECT_FALSE(g->Use("dev-o", "n3", before, Duration::Seconds(660)).ok());
  server.Resume();
  EXPECT_EQ(g->Use("dev-o", "n4", before, Duration::Seconds(660)).value(), false);
  ASSERT_TRUE(a.MemoryLostAt().has_value());
  EXPECT_EQ(g->Use("dev-o", "n5", a.MemoryLostAt()->Unix() + 1, Duration::Seconds(660)).value(), true);
}

// A server that keeps its memory is not a loss: a new connection to the
// same run id after a dropped one changes nothing.
TEST(RedisNonceGuardRestart, ADroppedConnectionToTheSameServerIsNoLoss) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", binary);
  testing::PrivateRedis server(binary);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  redis::Client a(o), killer(o);
  auto g = NewRedisNonceGuard(a, "kovrin");
  const int64_t before = Now() - 1;
  ASSERT_EQ(g->Use("dev-s", "n1", before, Duration::Seconds(660)).value(), true);
  ASSERT_TRUE(killer.Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).ok());
  EXPECT_EQ(g->Use("dev-s", "n2", before, Duration::Seconds(660)).value(), true);
  EXPECT_EQ(g->Use("dev-s", "n1", before, Duration::Seconds(660)).value(), false);
  EXPECT_FALSE(a.MemoryLostAt().has_value());
}

}  // namespace
}  // namespace kovrin::adapter::state
