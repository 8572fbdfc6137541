/*
 * Exercises the pooled client against real servers. Tests on the shared server cover replies,
 * transactions, scripts and blocking pops, under keys with a prefix of their own; tests that
 * pause, kill or password-protect a server start a private one. The recurring concern is what a
 * connection carries back to the pool: a WATCH, a shortened time-out or a late reply must not
 * reach the next caller. Several tests set PoolSize to 1 to force that reuse. Failures are checked
 * by kind as well as by text, since the kind tells a server that is down from a command that is
 * wrong.
 */
#include "redis/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::redis {
namespace {

using std::chrono::steady_clock;
using testing::PrivateRedis;
using testing::UniqueRedisPrefix;

// Connecting has its own limit of two seconds, so a test can shorten the command time-out without
// also shortening the time allowed for dialling.
Options Opts(const std::string& addr, Duration command_timeout = Duration::Seconds(3)) {
  Options o;
  o.Addr = addr;
  o.CommandTimeout = command_timeout;
  o.ConnectTimeout = Duration::Seconds(2);
  return o;
}

// Measured on the steady clock, so a change of the system time during a test cannot upset the time
// bounds.
Duration Since(steady_clock::time_point start) {
  return Duration::Nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start).count());
}

// ---- replies and commands, on the shared server

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    client_ = std::make_unique<Client>(Opts(addr));
    // A new prefix for each test keeps its keys apart from those that other tests leave on the
    // shared server.
    prefix_ = UniqueRedisPrefix();
  }
  std::string Key(std::string_view name) const { return prefix_ + ":" + std::string(name); }

  std::unique_ptr<Client> client_;
  std::string prefix_;
};

TEST_F(RedisClientTest, RepliesOfEveryType) {
  // The length is given because the text holds a NUL: without it the string would end after "a".
  // The \r\n inside is also the protocol's line ending, so the reply comes back whole only if it
  // is read by its length.
  const std::string binary("a\0b\r\nc\xff", 7);
  const std::string k = Key("bin"), n = Key("n"), l = Key("l");

  auto set = client_->Do({"SET", k, binary});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, Reply::Status("OK"));

  auto get = client_->Do({"GET", k});
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, Reply::String(binary)) << DebugString(*get);

  auto missing = client_->Do({"GET", Key("missing")});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->IsNil());

  // A missing key counts as 0, so adding 41 gives exactly 41.
  auto incr = client_->Do({"INCRBY", n, "41"});
  ASSERT_TRUE(incr);
  EXPECT_EQ(*incr, Reply::Integer(41));

  ASSERT_TRUE(client_->Do({"RPUSH", l, "x", "", "z"}));
  auto range = client_->Do({"LRANGE", l, "0", "-1"});
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, Reply::Array({Reply::String("x"), Reply::String(""), Reply::String("z")}));

  auto mget = client_->Do({"MGET", k, Key("missing")});
  ASSERT_TRUE(mget);
  // A missing key is a nil element, which is different from the empty string that the list above
  // returns.
  EXPECT_EQ(*mget, Reply::Array({Reply::String(binary), Reply()}));
}

TEST_F(RedisClientTest, ErrorReplyIsAnErrorAndTheConnectionStaysUsable) {
  Options o = Opts(client_->addr());
  o.PoolSize = 1;  // every command below runs on the same connection
  Client one(o);
  const std::string l = Key("list");
  ASSERT_TRUE(one.Do({"RPUSH", l, "x"}));

  auto wrong = one.Do({"GET", l});
  ASSERT_FALSE(wrong);
  // The server's own error can be reached through As, so callers can branch on its prefix instead
  // of searching the message text.
  const auto* server = wrong.error().As<ServerError>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->prefix(), "WRONGTYPE");
  EXPECT_EQ(wrong.error().message(), server->message());
  EXPECT_EQ(wrong.error().Kind(), base::ErrorKind::kInternal) << "the server is up: the command was wrong";

  auto after = one.Do({"LLEN", l});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->integer(), 1);
}

TEST_F(RedisClientTest, StateChangingCommandsAreRefusedOnPooledConnections) {
  // These commands change the state of the connection itself, and whoever borrowed it next would
  // inherit that. The lower-case "select" shows that the check ignores case. A pinned connection
  // does accept WATCH, as the transaction tests show.
  for (std::string_view cmd : {"select", "SUBSCRIBE", "MONITOR", "WATCH", "MULTI", "AUTH", "QUIT"}) {
    auto r = client_->Do({cmd, "x"});
    ASSERT_FALSE(r) << cmd;
    EXPECT_NE(r.error().message().find("not allowed on a pooled connection"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInternal);
  }
}

TEST_F(RedisClientTest, PingAndClose) {
  EXPECT_TRUE(client_->Ping());
  client_->Close();
  // A second Close must do no harm. After it, plain commands, Pin and blocking pops fail alike.
  client_->Close();
  auto r = client_->Do({"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_FALSE(client_->Pin());
  EXPECT_FALSE(client_->BLPop(std::vector<std::string>{Key("q")}, Duration::Milliseconds(10)));
}

// ---- transactions

TEST_F(RedisClientTest, ExecRefusedWhenAWatchedKeyChanged) {
  const std::string k = Key("watched"), other = Key("other");
  ASSERT_TRUE(client_->Do({"SET", k, "1"}));

  // WATCH belongs to one connection, so WATCH and Exec have to go through the same pinned one.
  // Through the client they could land on different connections and the watch would guard nothing.
  auto conn = client_->Pin();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Do({"WATCH", k}));
  ASSERT_TRUE(client_->Do({"SET", k, "2"}));  // another connection writes in between
  // The server refuses the whole transaction, so neither key is written: k keeps the other
  // writer's "2" and the second key stays missing. The conflict kind tells callers that reading
  // again and retrying makes sense.
  auto tx = conn->Exec({{"SET", k, "3"}, {"SET", other, "x"}});
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(ErrTxFailed())) << tx.error().message();
  EXPECT_EQ(tx.error().Kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(client_->Do({"GET", k})->str(), "2");
  EXPECT_TRUE(client_->Do({"GET", other})->IsNil());

  // The same pinned connection carries on after the refusal.
  ASSERT_TRUE(conn->Do({"WATCH", k}));
  // EXEC drops the watches whether or not it goes through, which is why k is watched again before
  // this attempt.
  auto ok = conn->Exec({{"SET", k, "4"}, {"INCR", other + "n"}});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], Reply::Status("OK"));
  EXPECT_EQ((*ok)[1], Reply::Integer(1));
}

TEST_F(RedisClientTest, AbandonedWatchDoesNotLeakIntoTheNextUser) {
  Options o = Opts(client_->addr());
  o.PoolSize = 1;  // the second Pin gets the same connection back
  Client one(o);
  const std::string k = Key("k"), other = Key("other");
  {
    // The inner scope matters: conn must be gone before the second Pin, or the pool of one would
    // have nothing to hand out.
    auto conn = one.Pin();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Pipeline({{"WATCH", k}, {"GET", k}}));
    // Returns early, without EXEC.
  }
  // Written through the other client, so that a WATCH still active on the single pooled connection
  // would be triggered and would make the next Exec fail.
  ASSERT_TRUE(client_->Do({"SET", k, "changed"}));
  auto conn = one.Pin();
  ASSERT_TRUE(conn);
  auto tx = conn->Exec({{"SET", other, "1"}});
  ASSERT_TRUE(tx) << "a WATCH from the earlier user refused this EXEC: " << tx.error().message();
}

TEST_F(RedisClientTest, QueuingErrorAbortsTheWholeTransaction) {
  const std::string k = Key("k");
  // INCR without a key is rejected while the commands are being queued, not when they run. The
  // server then discards the transaction, so the valid SET has no effect either.
  auto tx = client_->Exec({{"SET", k, "1"}, {"INCR"}});
  ASSERT_FALSE(tx);
  EXPECT_NE(tx.error().As<ServerError>(), nullptr) << tx.error().message();
  EXPECT_TRUE(client_->Do({"GET", k})->IsNil());
  EXPECT_TRUE(client_->Ping());
}

TEST_F(RedisClientTest, PipelineKeepsErrorRepliesInPlace) {
  const std::string l = Key("l");
  ASSERT_TRUE(client_->Do({"RPUSH", l, "x"}));
  // The call succeeds as a whole although GET on a list fails. Its error sits in slot 1 and ECHO
  // still runs, so callers have to check the replies one by one.
  auto r = client_->Pipeline({{"LLEN", l}, {"GET", l}, {"ECHO", "e"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], Reply::Integer(1));
  EXPECT_TRUE((*r)[1].IsError());
  EXPECT_EQ((*r)[2], Reply::String("e"));
}

// ---- scripts

TEST_F(RedisClientTest, EvalFallsBackToTheTextOnNoscript) {
  static const Script kScript("return {KEYS[1], ARGV[1], redis.call('INCR', KEYS[1])}");
  const std::string k = Key("counter");
  ASSERT_TRUE(client_->Do({"SCRIPT", "FLUSH"}));  // harmless to other tests: their scripts reload the same way
  // After the flush the first round finds no cached script and has to send the text. The second
  // can run by digest alone. The counter reads 1 and then 2, so the fallback did not run the
  // script twice.
  for (int want = 1; want <= 2; ++want) {
    auto r = client_->Eval(kScript, std::vector<std::string>{k}, std::vector<std::string>{"arg"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Reply::Array({Reply::String(k), Reply::String("arg"), Reply::Integer(want)}));
  }
  // The server knows the script under the digest computed on this side, so both agree on the hash
  // of the text.
  auto exists = client_->Do({"SCRIPT", "EXISTS", kScript.sha1()});
  ASSERT_TRUE(exists);
  EXPECT_EQ(*exists, Reply::Array({Reply::Integer(1)}));
}

TEST_F(RedisClientTest, ScriptErrorIsAServerError) {
  static const Script kBroken("return redis.call('NOSUCHCOMMAND')");
  auto r = client_->Eval(kBroken, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<ServerError>(), nullptr);
}

// A wrong digest could go unnoticed in Eval, because falling back to the text would still give the
// right answer. Hence the comparison with a fixed value.
TEST(RedisScriptTest, DigestIsTheSha1OfTheText) {
  // echo -n 'return 1' | sha1sum
  EXPECT_EQ(Script("return 1").sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

// ---- blocking pops

TEST_F(RedisClientTest, BlockingPopOutlastsTheCommandTimeout) {
  // The pop waits 600 ms on a client whose commands time out after 200 ms, so the wait has to be
  // added to the read deadline. Running out of time is a success with no value, not an error. The
  // 550 ms bound leaves a little slack for timer granularity.
  Client c(Opts(client_->addr(), Duration::Milliseconds(200)));
  const std::vector<std::string> q = {Key("q")};
  auto start = steady_clock::now();
  auto r = c.BLPop(q, Duration::Milliseconds(600));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(Since(start), Duration::Milliseconds(550));

  // The push may come before or after the pop starts waiting. Either way the list holds the job
  // until it is taken, so the test does not depend on timing.
  std::thread pusher([&] { ASSERT_TRUE(client_->Do({"RPUSH", q[0], "job"})); });
  auto got = c.BLPop(q, Duration::Seconds(5));
  pusher.join();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->key, q[0]);
  EXPECT_EQ((*got)->value, "job");
}

TEST_F(RedisClientTest, BlockingCallsNeedAPositiveTimeout) {
  const std::vector<std::string> q = {Key("q")};
  // Redis reads a time-out of 0 as waiting for ever, which would tie up a pooled connection
  // without limit, so zero is refused. An empty key list is refused as well.
  EXPECT_FALSE(client_->BLPop(q, Duration()));
  EXPECT_FALSE(client_->DoBlocking({"BLPOP", q[0], "0"}, Duration()));
  EXPECT_FALSE(client_->BLPop({}, Duration::Seconds(1)));
}

TEST_F(RedisClientTest, ManyThreadsShareOneClient) {
  Options o = Opts(client_->addr());
  // Eight threads compete for three connections, so borrowing and waiting are both put to use.
  // INCR is atomic on the server: 8 x 200 commands must add up to 1600, and a lost or repeated one
  // would change the total.
  o.PoolSize = 3;
  Client c(o);
  const std::string k = Key("n");
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!c.Do({"INCR", k})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(c.Do({"GET", k})->str(), "1600");
}

// ---- failures, on a private server

class PrivateRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", bin);
    server_ = std::make_unique<PrivateRedis>(bin);
    ASSERT_TRUE(server_->Start());
  }
  std::unique_ptr<PrivateRedis> server_;
};

TEST_F(PrivateRedisTest, TimedOutConnectionIsNeverReused) {
  Client c(Opts(server_->addr(), Duration::Milliseconds(300)));
  // The two keys hold different values so that a reply meant for one command cannot pass as the
  // answer to the other.
  ASSERT_TRUE(c.Do({"SET", "a", "A"}));
  ASSERT_TRUE(c.Do({"SET", "b", "B"}));

  server_->Pause();
  auto start = steady_clock::now();
  auto r = c.Do({"GET", "a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "redis: i/o timeout");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_LT(Since(start), Duration::Seconds(2));
  server_->Resume();

  // Were the timed-out connection reused, this would read the late "A".
  auto b = c.Do({"GET", "b"});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->str(), "B");
}

TEST_F(PrivateRedisTest, StoppedServerFailsFastAndIsUsedAgainWhenBack) {
  Client c(Opts(server_->addr(), Duration::Milliseconds(500)));
  // Leaves an open connection in the pool, which the kill then makes stale.
  ASSERT_TRUE(c.Ping());
  server_->Kill();

  auto start = steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto ping = c.Ping();
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().Kind(), base::ErrorKind::kUnavailable) << ping.error().message();
    auto exec = c.Exec({{"SET", "k", "v"}});
    ASSERT_FALSE(exec);
    // Wrapping an error with more context must keep its kind, because callers further up decide by
    // it.
    EXPECT_EQ(exec.error().Wrap("update request").Kind(), base::ErrorKind::kUnavailable) << exec.error().message();
  }
  // Six calls at the full 500 ms each would take three seconds, so a dead server has to be noticed
  // sooner than by waiting out the time-outs.
  EXPECT_LT(Since(start), Duration::Seconds(3));

  ASSERT_TRUE(server_->Start());
  // The first command after the restart must already work: a dead connection left over from before
  // may not surface as an error here.
  auto again = c.Do({"PING"});
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(PrivateRedisTest, PausedServerBoundsEveryKindOfCall) {
  const Duration timeout = Duration::Milliseconds(300);
  Client c(Opts(server_->addr(), timeout));
  ASSERT_TRUE(c.Ping());
  server_->Pause();
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when it failed
    // The longest the call should wait. For BLPop that is its own wait plus the command time-out,
    // 200 + 300 = 500 ms.
    Duration bound;
  };
  static const Script kScript("return 1");
  const std::vector<std::string> q = {"q"};
  const Case cases[] = {
      {"Do", [&] { return !c.Do({"PING"}).ok(); }, timeout},
      {"Exec", [&] { return !c.Exec({{"SET", "x", "1"}}).ok(); }, timeout},
      {"Eval", [&] { return !c.Eval(kScript, {}, {}).ok(); }, timeout},
      {"BLPop", [&] { return !c.BLPop(q, Duration::Milliseconds(200)).ok(); }, timeout + Duration::Milliseconds(200)},
  };
  for (const Case& tc : cases) {
    auto start = steady_clock::now();
    EXPECT_TRUE(tc.call()) << tc.name;
    const Duration took = Since(start);
    // The lower bound shows that the call really waited and did not fail early for another reason.
    // For BLPop the accepted range runs from 450 ms to just under 1500 ms.
    EXPECT_GE(took, tc.bound - Duration::Milliseconds(50)) << tc.name;
    EXPECT_LT(took, tc.bound + Duration::Seconds(1)) << tc.name;
  }
  server_->Resume();
  EXPECT_TRUE(c.Ping());
}

TEST_F(PrivateRedisTest, PerCallTimeoutAppliesToThatCallOnly) {
  Options o = Opts(server_->addr(), Duration::Milliseconds(600));
  o.PoolSize = 1;  // both calls below use the same connection
  Client c(o);
  // Succeeds first, so that the connection used next comes from the pool and not from a fresh
  // dial.
  ASSERT_TRUE(c.Do({"PING"}, Duration::Milliseconds(100)));
  server_->Pause();
  auto start = steady_clock::now();
  EXPECT_FALSE(c.Do({"PING"}, Duration::Milliseconds(100)));
  EXPECT_LT(Since(start), Duration::Milliseconds(500));
  // The timed-out connection is gone; the next one has the common time-out.
  start = steady_clock::now();
  EXPECT_FALSE(c.Do({"PING"}));
  EXPECT_GE(Since(start), Duration::Milliseconds(550));
  server_->Resume();

  // This short call succeeds, so its connection goes back to the pool. If its 100 ms limit stayed
  // in force there, the next call would give up long before the 550 ms checked below.
  ASSERT_TRUE(c.Do({"PING"}, Duration::Milliseconds(100)));
  server_->Pause();
  start = steady_clock::now();
  EXPECT_FALSE(c.Do({"PING"}));
  EXPECT_GE(Since(start), Duration::Milliseconds(550)) << "the short time-out stayed on the pooled connection";
  server_->Resume();
  // A zero time-out is refused even with the server running; it does not mean waiting without
  // limit.
  EXPECT_FALSE(c.Do({"PING"}, Duration()));
}

TEST_F(PrivateRedisTest, FullPoolWaitsNoLongerThanTheCommandTimeout) {
  Options o = Opts(server_->addr(), Duration::Milliseconds(200));
  o.PoolSize = 1;
  Client c(o);
  // Takes the pool's only slot. The command below cannot get a connection and gives up with an
  // error of its own, distinct from a slow server's i/o time-out.
  auto held = c.Pin();
  ASSERT_TRUE(held);
  auto start = steady_clock::now();
  auto r = c.Do({"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolTimeout()));
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_LT(Since(start), Duration::Seconds(1));
  { Conn release = std::move(*held); }
  EXPECT_TRUE(c.Ping());  // the waiting did not cost the pool its one slot
}

TEST(RedisClientNoServerTest, AcceptingButSilentServerTimesOut) {
  // A listening socket that never accepts: the kernel completes the TCP
  // handshake, nobody answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back, in
  // network byte order, for the client's address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Client c(Opts("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Duration::Milliseconds(200)));
  auto start = steady_clock::now();
  auto r = c.Ping();
  ASSERT_FALSE(r);
  // Connecting succeeds here, so it is the 200 ms command time-out that ends the call, not the two
  // seconds allowed for dialling.
  EXPECT_EQ(r.error().message(), "redis: i/o timeout");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_LT(Since(start), Duration::Seconds(1));
  ::close(fd);
}

TEST(RedisClientNoServerTest, InvalidAddresses) {
  for (const char* addr : {"", "host:", "host:0", "host:70000", "host:x", "host:+80", "[::1", "[::1]x", "[::1]:", "[]",
                           "[]:80", "[a]b]", "a:b:c", "a]:80", "[a[b]", "[[::1]]", "[::1]]", "::1]", "a[b", "fe80::1%lo",
                           "[::1]:6379:1"}) {
    // The constructor has no way to report a bad address, so the error appears on first use. Its
    // kind is invalid, not unavailable, because trying again cannot help. Among the cases, 70000
    // is above the highest port, 65535, "+80" is a number with a sign, and a zone such as %lo is
    // refused outside brackets.
    Client c(Opts(addr));
    auto r = c.Ping();
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message(), StrCat("redis: invalid address ", Quote(addr)));
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid);
  }
}

TEST(RedisClientNoServerTest, AddressForms) {
  // Each form names a host and a port (6379 when none is given): dialling may
  // fail, reading the address may not.
  for (const char* addr : {"127.0.0.1:1", "[::1]:1", "localhost:1", "[::1]", "::1", "localhost", "[fe80::1%lo]",
                           "[fe80::1%lo]:1", "::ffff:127.0.0.1", "[127.0.0.1]", "::1:6379"}) {
    Client c(Opts(addr, Duration::Milliseconds(200)));
    auto r = c.Ping();
    // Success is allowed too: the forms without a port mean 6379, where a server may well be
    // running on the test machine.
    if (!r) {
      EXPECT_NE(r.error().message(), StrCat("redis: invalid address ", Quote(addr))) << addr;
    }
  }
}

TEST(RedisAuthTest, PasswordAndDatabaseApplyToEveryConnection) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", bin);
  const std::string secret = "s3cret-value";
  PrivateRedis server(bin, {"--requirepass", secret});
  ASSERT_TRUE(server.Start());

  Options wrong = Opts(server.addr());
  wrong.Password = "not-the-" + secret;
  auto refused = Client(wrong).Ping();
  ASSERT_FALSE(refused);
  // Error texts tend to end up in logs, so the password must not appear in them; naming AUTH is
  // enough to find the cause.
  EXPECT_EQ(refused.error().message().find(wrong.Password), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("AUTH"), std::string::npos) << refused.error().message();

  Options none = Opts(server.addr());
  EXPECT_FALSE(Client(none).Ping());

  Options db3 = Opts(server.addr());
  db3.Password = secret;
  db3.DB = 3;
  db3.PoolSize = 2;
  Client c3(db3);
  // Two connections at once: both authenticated and on database 3.
  auto pinned = c3.Pin();
  ASSERT_TRUE(pinned) << pinned.error().message();
  ASSERT_TRUE(pinned->Do({"SET", "k", "in-3"}));
  auto seen = c3.Do({"GET", "k"});
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->str(), "in-3");

  Options db0 = db3;
  db0.DB = 0;
  // Shows that the value really went to database 3. Had the DB option been ignored, both
  // connections would have used database 0 and the check above would still have passed.
  EXPECT_TRUE(Client(db0).Do({"GET", "k"})->IsNil());
}

}  // namespace
}  // namespace kovrin::redis
