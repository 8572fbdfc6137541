// The leader lease on the shared Redis server (own key per test), through a
// proxy that can hang one gateway's connection, and on a private server
// that is paused.
#include "adapter/cluster/leader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/net.h"
#include "base/strings.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/fault_proxy.h"
#include "support/test_env.h"

namespace kovrin::adapter::cluster {
namespace {

using base::Duration;
using base::StrCat;
using Clock = std::chrono::steady_clock;

// Short leases keep the tests quick: renewed every 200 ms.
constexpr Duration kLease = Duration::Milliseconds(600);

// Polls `cond` until it holds, for at most 10 s.
using kovrin::testing::Eventually;

std::shared_ptr<redis::Client> Client(const std::string& addr) {
  redis::Options o;
  o.Addr = addr;
  o.CommandTimeout = Duration::Milliseconds(300);
  o.ConnectTimeout = Duration::Milliseconds(300);
  return std::make_shared<redis::Client>(o);
}

class LeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS");
    if (!addr) {
      if (kovrin::testing::InCI()) FAIL() << "KOVRIN_TEST_REDIS is not set, but CI=true needs the server";
      GTEST_SKIP() << "KOVRIN_TEST_REDIS is not set; scripts/test starts this test server";
    }
    addr_ = *addr;
    rdb_ = Client(addr_);
    key_ = StrCat(kovrin::testing::UniqueRedisPrefix(), ":leader");
  }
  void TearDown() override {
    if (rdb_) (void)rdb_->Do({"DEL", key_});
  }

  // Watches two leases until `done`, failing when both lead at once. The
  // one that took over is read first: a holder that still says yes after
  // the other said yes overlaps it.
  template <class F>
  void NeverBoth(RedisLeader& old_holder, RedisLeader& taker, F done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < end) {
      const bool t = taker.IsLeader();
      const bool o = old_holder.IsLeader();
      ASSERT_FALSE(t && o) << "two leaders at once";
    }
    ASSERT_TRUE(done());
  }

  std::string addr_;
  std::shared_ptr<redis::Client> rdb_;
  std::string key_;
};

TEST_F(LeaderTest, OneLeaderAndFailOverAfterStop) {
  RedisLeader a(rdb_, key_, "gw-a", kLease);
  ASSERT_TRUE(Eventually([&] { return a.IsLeader(); }));
  RedisLeader b(rdb_, key_, "gw-b", kLease);
  ASSERT_TRUE(Eventually([&] { return b.attempts() >= 2; }));
  EXPECT_FALSE(b.IsLeader());
  auto held = rdb_->Do({"GET", key_});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->str(), "gw-a");
  auto ttl = rdb_->Do({"PTTL", key_});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer(), 0);
  EXPECT_LE(ttl->integer(), 600);

  a.Stop();
  EXPECT_FALSE(a.IsLeader());
  // Released, not left to expire: free, or taken by b already.
  auto after = rdb_->Do({"GET", key_});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->IsNil() || after->str() == "gw-b");
  ASSERT_TRUE(Eventually([&] { return b.IsLeader(); }));
  a.Stop();  // again: nothing
  EXPECT_EQ(rdb_->Do({"GET", key_})->str(), "gw-b");
}

TEST_F(LeaderTest, OverwrittenKeyEndsTheLead) {
  RedisLeader a(rdb_, key_, "gw-a", kLease);
  ASSERT_TRUE(Eventually([&] { return a.IsLeader(); }));
  ASSERT_TRUE(rdb_->Do({"SET", key_, "someone-else", "PX", "60000"}).ok());
  ASSERT_TRUE(Eventually([&] { return !a.IsLeader(); }));
  a.Stop();
  // The release deletes only its own id.
  EXPECT_EQ(rdb_->Do({"GET", key_})->str(), "someone-else");
}

TEST_F(LeaderTest, HolderWhoseConnectionHangsStepsDownBeforeTheTakeOver) {
  const auto port = base::SplitHostPort(addr_);
  ASSERT_TRUE(port);
  kovrin::testing::FaultProxy proxy(static_cast<uint16_t>(std::stoi(port->Port)));
  ASSERT_TRUE(proxy.ok());
  RedisLeader a(Client(proxy.addr()), key_, "gw-a", kLease);
  ASSERT_TRUE(Eventually([&] { return a.IsLeader(); }));
  RedisLeader b(rdb_, key_, "gw-b", kLease);

  proxy.Pause();
  NeverBoth(a, b, [&] { return b.IsLeader(); });
  EXPECT_FALSE(a.IsLeader());
  proxy.Resume();
  // Back, a finds the key taken.
  const int64_t made = a.attempts();
  ASSERT_TRUE(Eventually([&] { return a.attempts() >= made + 2; }));
  EXPECT_FALSE(a.IsLeader());
  EXPECT_TRUE(b.IsLeader());
}

TEST_F(LeaderTest, PausedServerLeavesNoLeaderThenOne) {
  auto binary = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS_SERVER");
  if (!binary) GTEST_SKIP() << "KOVRIN_TEST_REDIS_SERVER is not set";
  kovrin::testing::PrivateRedis server(*binary);
  ASSERT_TRUE(server.Start());
  RedisLeader a(Client(server.addr()), "kovrin:leader", "gw-a", kLease);
  ASSERT_TRUE(Eventually([&] { return a.IsLeader(); }));
  RedisLeader b(Client(server.addr()), "kovrin:leader", "gw-b", kLease);

  server.Pause();
  // Nobody can renew: the holder steps down within two thirds of a lease.
  ASSERT_TRUE(Eventually([&] { return !a.IsLeader(); }));
  EXPECT_FALSE(b.IsLeader());
  server.Resume();
  ASSERT_TRUE(Eventually([&] { return a.IsLeader() || b.IsLeader(); }));
  const int64_t made_a = a.attempts(), made_b = b.attempts();
  ASSERT_TRUE(Eventually([&] { return a.attempts() >= made_a + 2 && b.attempts() >= made_b + 2; }));
  EXPECT_NE(a.IsLeader(), b.IsLeader());
}

}  // namespace
}  // namespace kovrin::adapter::cluster
