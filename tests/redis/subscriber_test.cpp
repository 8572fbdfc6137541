/*
 * Checks that a Redis subscriber delivers messages, stops promptly, refuses bad options and renews
 * its subscription after a failure. Its callbacks feed an Events object, whose mutex and condition
 * variable let the test's thread wait for a count of confirmations, messages or errors instead of
 * sleeping. Before publishing, a test waits for the confirmation, since Redis keeps nothing for a
 * channel without listeners. Tests that kill connections or the server run a redis-server of their
 * own through a fixture.
 */
#include "redis/subscriber.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "redis/client.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::redis {
namespace {

using std::chrono::steady_clock;
using testing::PrivateRedis;
using testing::UniqueRedisPrefix;

// The limit of a single wait, not of a whole test. It is used up only when an expected event fails
// to come, so its length costs a passing test nothing.
constexpr auto kWait = std::chrono::seconds(10);

// What a subscriber reported, with a way to wait for it.
class Events {
 public:
  struct Message {
    std::string channel, payload;
  };

  // The callbacks hold `this`, so the Events object must outlive the subscriber. The tests declare
  // it first, and locals are destroyed in reverse order.
  SubscriberOptions Options(std::vector<std::string> channels, Duration delay = Duration::Milliseconds(50)) {
    SubscriberOptions o;
    o.Channels = std::move(channels);
    o.OnMessage = [this](std::string_view ch, std::string_view payload) {
      // The views are copied into strings because the record is read after the callback has
      // returned.
      Push([&] { messages_.push_back({std::string(ch), std::string(payload)}); });
    };
    o.OnSubscribed = [this] { Push([&] { ++subscribed_; }); };
    o.OnError = [this](const Error& e) { Push([&] { errors_.push_back(e.message()); }); };
    o.ResubscribeDelay = delay;
    return o;
  }

  // Counts run from the object's creation and a wait consumes nothing: after one confirmation
  // WaitSubscribed(1) returns at once, while WaitSubscribed(2) waits for a renewal.
  bool WaitSubscribed(int n) {
    return WaitFor([&] { return subscribed_ >= n; });
  }
  bool WaitMessages(size_t n) {
    return WaitFor([&] { return messages_.size() >= n; });
  }
  bool WaitErrors(size_t n) {
    return WaitFor([&] { return errors_.size() >= n; });
  }

  // The copy is made under the lock, so a test can index it while further messages arrive.
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  int subscribed() {
    std::lock_guard lock(mu_);
    return subscribed_;
  }

 private:
  // `f` runs with mu_ held, so a change cannot slip between a waiter's check and its sleep. It
  // must not call a method that locks mu_, which is not recursive.
  template <class F>
  void Push(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  // The predicate is tested before the first sleep, so an event that came earlier counts. After a
  // time-out the result is the predicate's last value.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<std::string> errors_;
  int subscribed_ = 0;
};

Options Opts(const std::string& addr, Duration command_timeout = Duration::Seconds(3)) {
  Options o;
  o.Addr = addr;
  o.CommandTimeout = command_timeout;
  o.ConnectTimeout = Duration::Seconds(2);
  return o;
}

// Publishes until someone is listening: a subscription confirmed to us is
// live on the server, so one try is normally enough.
int64_t PublishTo(Client& c, const std::string& ch, const std::string& payload) {
  auto n = c.Publish(ch, payload);
  // -1 marks a failed command and cannot be mistaken for a number of receivers: an expected 0
  // means that the server answered and nobody was listening.
  return n ? *n : -1;
}

// Events has no count for the end of a subscriber, so Running() is polled.
bool WaitStopped(const Subscriber& s) {
  const auto deadline = steady_clock::now() + kWait;
  while (s.Running()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RedisSubscriberTest, DeliversEveryChannelsMessagesByteForByte) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  Client c(Opts(addr));
  const std::string a = UniqueRedisPrefix() + ":a", b = UniqueRedisPrefix() + ":b";
  Events ev;
  auto sub = c.NewSubscriber(ev.Options({a, b}));
  ASSERT_TRUE(sub->Start());
  // One confirmation is awaited for two channels; the publishes below rely on both being live by
  // then.
  ASSERT_TRUE(ev.WaitSubscribed(1));

  // The explicit length keeps what follows the NUL: 7 bytes of JSON, the NUL, CR and LF make 10.
  // Built from the bare literal, the string would end after 7.
  const std::string binary("{\"x\":1}\0\r\n", 10);
  EXPECT_EQ(PublishTo(c, a, binary), 1);
  EXPECT_EQ(PublishTo(c, b, "second"), 1);
  ASSERT_TRUE(ev.WaitMessages(2));
  auto m = ev.messages();
  EXPECT_EQ(m[0].channel, a);
  EXPECT_EQ(m[0].payload, binary);
  EXPECT_EQ(m[1].channel, b);
  EXPECT_EQ(m[1].payload, "second");
  EXPECT_TRUE(ev.errors().empty());
}

TEST(RedisSubscriberTest, StopUnblocksAnIdleSubscriberAndIsFinal) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  Client c(Opts(addr));
  const std::string ch = UniqueRedisPrefix();
  Events ev;
  auto sub = c.NewSubscriber(ev.Options({ch}));
  ASSERT_TRUE(sub->Start());
  ASSERT_TRUE(ev.WaitSubscribed(1));
  ASSERT_TRUE(sub->Running());

  auto start = steady_clock::now();
  sub->Stop();
  // Well below the 3 s command time-out, so a Stop that sat out that time-out would fail here.
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(sub->Running());
  sub->Stop();
  EXPECT_EQ(PublishTo(c, ch, "late"), 0);  // the server has dropped the subscription
  EXPECT_TRUE(ev.messages().empty());
  EXPECT_TRUE(ev.errors().empty());  // the end that Stop causes is no error
  EXPECT_FALSE(sub->Start());
}

TEST(RedisSubscriberTest, StartChecksItsOptions) {
  Client c(Opts("127.0.0.1:1"));
  SubscriberOptions no_channel;
  no_channel.OnMessage = [](std::string_view, std::string_view) {};
  EXPECT_FALSE(c.NewSubscriber(no_channel)->Start());
  SubscriberOptions no_handler;
  no_handler.Channels = {"x"};
  EXPECT_FALSE(c.NewSubscriber(no_handler)->Start());

  Events ev;
  auto sub = c.NewSubscriber(ev.Options({"x"}));
  // Succeeds with no test server set up: Start does not report whether a connection came about.
  ASSERT_TRUE(sub->Start());
  EXPECT_FALSE(sub->Start());
}

TEST(RedisSubscriberTest, StopFromInsideACallback) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  Client c(Opts(addr));
  const std::string ch = UniqueRedisPrefix();
  Events ev;
  SubscriberOptions o = ev.Options({ch});
  // The handler captures this variable by reference, so it has to be assigned before Start lets
  // the first message in.
  std::unique_ptr<Subscriber> sub;
  auto record = o.OnMessage;
  o.OnMessage = [&](std::string_view channel, std::string_view payload) {
    sub->Stop();
    record(channel, payload);
  };
  sub = c.NewSubscriber(o);
  ASSERT_TRUE(sub->Start());
  ASSERT_TRUE(ev.WaitSubscribed(1));
  EXPECT_EQ(PublishTo(c, ch, "stop"), 1);
  ASSERT_TRUE(ev.WaitMessages(1));
  // The subscriber must end through the handler's Stop alone, so this wait comes before the outer
  // Stop.
  ASSERT_TRUE(WaitStopped(*sub));
  sub->Stop();  // joins from here
  EXPECT_TRUE(ev.errors().empty());
}

TEST(RedisSubscriberTest, StopWhileWaitingForASilentServersConfirmation) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Nothing calls accept. The kernel completes the handshakes of queued connections by itself, so
  // a client can connect but gets no answer.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Client c(Opts("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Duration::Seconds(30)));
  Events ev;
  auto sub = c.NewSubscriber(ev.Options({"x"}));
  ASSERT_TRUE(sub->Start());
  // Whether the reader is still connecting or already waits for the
  // confirmation, Stop must not wait for the 30 s time-out.
  auto start = steady_clock::now();
  sub->Stop();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ev.subscribed(), 0);
  ::close(fd);
}

class RedisSubscriberFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", bin);
    server_ = std::make_unique<PrivateRedis>(bin);
    ASSERT_TRUE(server_->Start());
    client_ = std::make_unique<Client>(Opts(server_->addr(), Duration::Milliseconds(500)));
  }
  int64_t KillSubscribers() {
    // The filtered form of CLIENT KILL answers how many clients it closed, so 1 means that the one
    // subscriber was cut off.
    auto n = client_->Do({"CLIENT", "KILL", "TYPE", "pubsub"});
    return n ? n->integer() : -1;
  }
  std::unique_ptr<PrivateRedis> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(RedisSubscriberFailureTest, ResubscribesAfterItsConnectionIsKilled) {
  Events ev;
  auto sub = client_->NewSubscriber(ev.Options({"ch"}));
  ASSERT_TRUE(sub->Start());
  ASSERT_TRUE(ev.WaitSubscribed(1));

  ASSERT_EQ(KillSubscribers(), 1);
  ASSERT_TRUE(ev.WaitErrors(1));
  // With position 0, rfind can match only at the start: it gives 0 for the prefix and npos
  // otherwise.
  EXPECT_EQ(ev.errors()[0].rfind("subscription ended: ", 0), 0u) << ev.errors()[0];
  ASSERT_TRUE(ev.WaitSubscribed(2));
  EXPECT_EQ(PublishTo(*client_, "ch", "after"), 1);
  ASSERT_TRUE(ev.WaitMessages(1));
  EXPECT_EQ(ev.messages()[0].payload, "after");
}

TEST_F(RedisSubscriberFailureTest, ResubscribesOnceTheServerIsBack) {
  Events ev;
  auto sub = client_->NewSubscriber(ev.Options({"ch"}));
  ASSERT_TRUE(sub->Start());
  ASSERT_TRUE(ev.WaitSubscribed(1));

  server_->Kill();
  ASSERT_TRUE(ev.WaitErrors(2));  // the broken stream, then at least one refused renewal
  EXPECT_EQ(ev.errors()[1].rfind("subscribe: redis: dial ", 0), 0u) << ev.errors()[1];
  // The server returns on its old port, which the subscriber needs because its address was fixed
  // when the client was made.
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(ev.WaitSubscribed(2));
  EXPECT_EQ(PublishTo(*client_, "ch", "back"), 1);
  ASSERT_TRUE(ev.WaitMessages(1));
  sub->Stop();
  EXPECT_FALSE(sub->Running());
}

TEST_F(RedisSubscriberFailureTest, WithoutResubscribeTheFirstFailureEndsIt) {
  Events ev;
  SubscriberOptions o = ev.Options({"ch"});
  o.Resubscribe = false;
  auto sub = client_->NewSubscriber(o);
  ASSERT_TRUE(sub->Start());
  ASSERT_TRUE(ev.WaitSubscribed(1));
  ASSERT_EQ(KillSubscribers(), 1);
  ASSERT_TRUE(ev.WaitErrors(1));
  ASSERT_TRUE(WaitStopped(*sub));
  EXPECT_EQ(ev.subscribed(), 1);
  EXPECT_EQ(PublishTo(*client_, "ch", "unheard"), 0);

  // The second case has no server from the outset, so the failure comes before any confirmation.
  server_->Kill();
  Events ev2;
  SubscriberOptions o2 = ev2.Options({"ch"});
  o2.Resubscribe = false;
  auto never = client_->NewSubscriber(o2);
  ASSERT_TRUE(never->Start());
  ASSERT_TRUE(ev2.WaitErrors(1));
  ASSERT_TRUE(WaitStopped(*never));
  EXPECT_EQ(ev2.subscribed(), 0);
}

}  // namespace
}  // namespace kovrin::redis
