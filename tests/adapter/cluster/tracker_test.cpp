// The change tracker alone (in memory, timers on a hand-moved scheduler) and
// several trackers on one Redis server.
#include "adapter/cluster/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cluster/manual_scheduler.h"
#include "base/strings.h"
#include "redis/client.h"
#include "redis/ordered_sender.h"
#include "redis/subscriber.h"
#include "redis/test_server.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::adapter::cluster {
namespace {

using base::Duration;
using base::StrCat;
using core::changes::Table;
using port::WaitOutcome;

constexpr Duration kHold = Duration::Seconds(20);

// Collects the outcome of one WaitAsync; counts calls to catch a second one.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WaitOutcome> got;
  int calls = 0;

  std::function<void(WaitOutcome)> Callback() {
    return [this](WaitOutcome o) {
      std::lock_guard lock(mu);
      got = std::move(o);
      ++calls;
      cv.notify_all();
    };
  }
  bool Done() {
    std::lock_guard lock(mu);
    return got.has_value();
  }
  // For waits answered by other threads (Redis tests).
  bool WaitDone() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
  }
};

class LocalTrackerTest : public ::testing::Test {
 protected:
  LocalTrackerTest() {
    TrackerOptions o;
    o.clock = &clock_;
    o.scheduler = &sched_;
    tracker_ = std::make_unique<Tracker>(std::move(o));
  }
  int64_t Rev(const std::string& kind) { return tracker_->Current().Revisions.at(kind); }

  kovrin::testing::FakeClock clock_;
  testing::ManualScheduler sched_;
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(LocalTrackerTest, StartValuesAndCounting) {
  const int64_t start = clock_.Now().UnixMilli();
  auto now = tracker_->Current();
  ASSERT_EQ(now.Revisions.size(), 15u);
  for (std::string_view kind : core::changes::kKnownKinds) EXPECT_EQ(now.Revisions.at(std::string(kind)), start);
  EXPECT_TRUE(now.LatestChange.Equal(clock_.Now()));

  clock_.Advance(Duration::Seconds(3));
  EXPECT_EQ(tracker_->Incr("server_group"), start + 1);  // the alias counts for "group"
  EXPECT_EQ(Rev("group"), start + 1);
  EXPECT_EQ(tracker_->Current().Revisions.count("server_group"), 0u);
  EXPECT_TRUE(tracker_->Current().LatestChange.Equal(clock_.Now()));
  // A kind outside the known list starts at 0.
  EXPECT_EQ(tracker_->Incr("custom"), 1);
  EXPECT_EQ(tracker_->Incr("custom"), 2);
}

TEST_F(LocalTrackerTest, WhenAWaitAnswersAtOnce) {
  const int64_t rule = Rev("rule");
  struct Case {
    const char* name;
    Table since;
    bool at_once;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"only unknown kinds", {{"bogus", 1}}, true},
      {"lower", {{"rule", rule - 1}}, true},
      {"higher", {{"rule", rule + 1}}, true},
      {"one of two differs", {{"rule", rule}, {"device", 1}}, true},
      {"alias differs", {{"server_group", 1}}, true},
      {"equal", {{"rule", rule}}, false},
      {"equal with unknown", {{"rule", rule}, {"bogus", 5}}, false},
      {"alias equal", {{"notify_channel", Rev("notify_channels")}}, false},
  };
  for (const Case& c : cases) {
    Outcome out;
    auto w = tracker_->WaitAsync(c.since, kHold, out.Callback());
    EXPECT_EQ(out.Done(), c.at_once) << c.name;
    if (c.at_once) {
      EXPECT_FALSE(out.got->Woken) << c.name;
      ASSERT_TRUE(out.got->Revisions) << c.name;
      EXPECT_EQ(out.got->Revisions->at("rule"), rule) << c.name;
    } else {
      EXPECT_EQ(tracker_->WaiterCount(), 1) << c.name;
      w->Cancel();
    }
    EXPECT_EQ(tracker_->WaiterCount(), 0) << c.name;
  }
}

TEST_F(LocalTrackerTest, WakeSettlesAndTakesTheBurstInOneAnswer) {
  int parks = 0;
  tracker_->SetOnPark([&] { ++parks; });
  Outcome rule_wait, device_wait;
  auto w1 = tracker_->WaitAsync({{"rule", Rev("rule")}}, kHold, rule_wait.Callback());
  auto w2 = tracker_->WaitAsync({{"rule", Rev("rule")}, {"device", Rev("device")}}, kHold, device_wait.Callback());
  EXPECT_EQ(parks, 2);
  EXPECT_EQ(tracker_->WaiterCount(), 2);

  const int64_t first = tracker_->Incr("rule");
  EXPECT_FALSE(rule_wait.Done());  // settling
  EXPECT_EQ(tracker_->WaiterCount(), 0);
  sched_.Advance(Duration::Milliseconds(30));
  const int64_t second = tracker_->Incr("rule");  // inside the window
  EXPECT_EQ(second, first + 1);
  sched_.Advance(Duration::Milliseconds(19));
  EXPECT_FALSE(rule_wait.Done());
  sched_.Advance(Duration::Milliseconds(1));
  ASSERT_TRUE(rule_wait.Done() && device_wait.Done());
  EXPECT_TRUE(rule_wait.got->Woken);
  EXPECT_EQ(rule_wait.got->Revisions->at("rule"), second);
  EXPECT_EQ(device_wait.got->Revisions->at("rule"), second);
  EXPECT_EQ(rule_wait.calls, 1);
  w1->Cancel();  // after the answer: nothing
  EXPECT_EQ(rule_wait.calls, 1);

  // Without a settle window the answer comes with the change.
  tracker_->SetSettleWindow(Duration());
  Outcome quick;
  auto w3 = tracker_->WaitAsync({{"rule", second}}, kHold, quick.Callback());
  tracker_->Incr("rule");
  ASSERT_TRUE(quick.Done());
  EXPECT_TRUE(quick.got->Woken);
}

TEST_F(LocalTrackerTest, OtherKindsHoldAndCancel) {
  Outcome held, cancelled;
  auto w1 = tracker_->WaitAsync({{"rule", Rev("rule")}}, Duration::Seconds(5), held.Callback());
  auto w2 = tracker_->WaitAsync({{"rule", Rev("rule")}}, Duration::Seconds(5), cancelled.Callback());
  tracker_->Incr("device");
  sched_.Advance(Duration::Seconds(1));
  EXPECT_FALSE(held.Done());
  w2->Cancel();
  ASSERT_TRUE(cancelled.Done());
  EXPECT_FALSE(cancelled.got->Revisions);
  EXPECT_TRUE(cancelled.got->LatestChange.IsZero());
  EXPECT_EQ(tracker_->WaiterCount(), 1);
  w2->Cancel();
  EXPECT_EQ(cancelled.calls, 1);

  sched_.Advance(Duration::Seconds(4));
  ASSERT_TRUE(held.Done());
  EXPECT_FALSE(held.got->Woken);
  EXPECT_TRUE(held.got->Revisions.has_value());
  EXPECT_EQ(tracker_->WaiterCount(), 0);
  EXPECT_EQ(sched_.pending(), 0u);  // every timer went with its wait

  // The hold ending inside the settle window ends it early, as a wake.
  Outcome late;
  auto w3 = tracker_->WaitAsync({{"rule", Rev("rule")}}, Duration::Milliseconds(120), late.Callback());
  sched_.Advance(Duration::Milliseconds(100));
  tracker_->Incr("rule");
  sched_.Advance(Duration::Milliseconds(20));
  ASSERT_TRUE(late.Done());
  EXPECT_TRUE(late.got->Woken);
}

TEST_F(LocalTrackerTest, CloseAnswersEveryWait) {
  Outcome parked, settling;
  auto w1 = tracker_->WaitAsync({{"rule", Rev("rule")}}, kHold, parked.Callback());
  auto w2 = tracker_->WaitAsync({{"signer", Rev("signer")}}, kHold, settling.Callback());
  tracker_->Incr("signer");
  tracker_->Close();
  ASSERT_TRUE(parked.Done() && settling.Done());
  EXPECT_TRUE(parked.got->Woken);
  EXPECT_TRUE(settling.got->Woken);
  tracker_->Close();
  EXPECT_EQ(parked.calls, 1);

  // Counting and reading go on; a wait that would park answers at once.
  const int64_t rev = tracker_->Incr("rule");
  EXPECT_EQ(tracker_->Current().Revisions.at("rule"), rev);
  Outcome after;
  auto w3 = tracker_->WaitAsync({{"rule", rev}}, kHold, after.Callback());
  ASSERT_TRUE(after.Done());
  EXPECT_TRUE(after.got->Woken);
}

TEST_F(LocalTrackerTest, SlotsPerKey) {
  auto a = tracker_->AcquireSlot("dev-1");
  auto b = tracker_->AcquireSlot("dev-1");
  ASSERT_TRUE(a.Admitted && b.Admitted);
  auto c = tracker_->AcquireSlot("dev-1");
  EXPECT_FALSE(c.Admitted);
  EXPECT_FALSE(c.Release);
  EXPECT_TRUE(tracker_->AcquireSlot("dev-2").Admitted);  // another key
  a.Release();
  a.Release();  // once only
  EXPECT_TRUE(tracker_->AcquireSlot("dev-1").Admitted);
  EXPECT_FALSE(tracker_->AcquireSlot("dev-1").Admitted);
  for (int i = 0; i < 5; ++i) {
    auto empty = tracker_->AcquireSlot("");
    EXPECT_TRUE(empty.Admitted);
    empty.Release();
  }
}

// The blocking form, on the tracker's own timer thread.
TEST(TrackerWaitTest, BlockingWaitWakesAndCancels) {
  auto tracker = NewTracker(nullptr);
  tracker->SetSettleWindow(Duration());
  const int64_t rule = tracker->Current().Revisions.at("rule");

  std::thread changer([&] {
    while (tracker->WaiterCount() == 0) std::this_thread::yield();
    tracker->Incr("rule");
  });
  WaitOutcome woken = tracker->Wait(std::stop_token(), {{"rule", rule}}, kHold);
  changer.join();
  ASSERT_TRUE(woken.Revisions);
  EXPECT_TRUE(woken.Woken);
  EXPECT_EQ(woken.Revisions->at("rule"), rule + 1);

  std::stop_source stop;
  std::thread canceller([&] {
    while (tracker->WaiterCount() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  WaitOutcome cancelled = tracker->Wait(stop.get_token(), {{"rule", rule + 1}}, kHold);
  canceller.join();
  EXPECT_FALSE(cancelled.Revisions);
  EXPECT_EQ(tracker->WaiterCount(), 0);

  // A short hold ends by itself.
  WaitOutcome held = tracker->Wait(std::stop_token(), {{"rule", rule + 1}}, Duration::Milliseconds(30));
  ASSERT_TRUE(held.Revisions);
  EXPECT_FALSE(held.Woken);
}

// ---- several trackers on one Redis server

class RedisTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS");
    if (!addr) {
      if (kovrin::testing::InCI()) FAIL() << "KOVRIN_TEST_REDIS is not set, but CI=true needs the server";
      GTEST_SKIP() << "KOVRIN_TEST_REDIS is not set; scripts/test starts this test server";
    }
    redis::Options o;
    o.Addr = *addr;
    rdb_ = std::make_shared<redis::Client>(o);
    prefix_ = StrCat(kovrin::testing::UniqueRedisPrefix(), ":changes");
  }
  void TearDown() override {
    if (rdb_) (void)rdb_->Do({"DEL", prefix_ + ":revisions"});
  }
  std::unique_ptr<Tracker> Make(std::shared_ptr<redis::Client> rdb = nullptr, bool defer = false) {
    TrackerOptions o;
    o.redis = rdb ? rdb : rdb_;
    o.defer_redis = defer;
    o.prefix = prefix_;
    o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    o.repair_interval = Duration::Milliseconds(50);
    auto t = std::make_unique<Tracker>(std::move(o));
    t->SetSettleWindow(Duration());
    return t;
  }
  // Until both subscriptions have been confirmed: a message that one
  // tracker publishes reaches the other.
  void WaitSubscribed(const std::string& channel, int n) {
    for (int i = 0; i < 1000; ++i) {
      auto r = rdb_->Do({"PUBSUB", "NUMSUB", channel});
      if (r && r->IsArray() && r->elements().size() == 2 && r->elements()[1].integer() >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "subscriptions never confirmed";
  }

  std::shared_ptr<redis::Client> rdb_;
  std::string prefix_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
};

TEST_F(RedisTrackerTest, TwoGatewaysShareRevisions) {
  auto a = Make();
  auto b = Make();
  EXPECT_NE(a->instance_id(), b->instance_id());
  WaitSubscribed(prefix_, 2);
  // The second adopted the first one's start values.
  EXPECT_EQ(a->Current().Revisions, b->Current().Revisions);

  // A's change of a plain kind reaches B through the channel and wakes it.
  const int64_t approval = b->Current().Revisions.at("approval");
  Outcome b_wait;
  auto w = b->WaitAsync({{"approval", approval}}, kHold, b_wait.Callback());
  const int64_t counted = a->Incr("approval");
  EXPECT_EQ(counted, approval + 1);
  ASSERT_TRUE(b_wait.WaitDone());
  EXPECT_TRUE(b_wait.got->Woken);
  EXPECT_EQ(b_wait.got->Revisions->at("approval"), counted);
  // A took no notice of its own message: one change, one step.
  EXPECT_EQ(a->Current().Revisions.at("approval"), counted);

  // A record kind moves on B only through the registry sync's Wake.
  const int64_t signer = b->Current().Revisions.at("signer");
  Outcome signer_wait;
  auto w2 = b->WaitAsync({{"signer", signer}}, kHold, signer_wait.Callback());
  const int64_t signer_rev = a->Incr("signer");
  // The channel message for "signer" has come and gone by the time the
  // next one (for a plain kind) arrives; it was ignored.
  Outcome marker;
  auto w3 = b->WaitAsync({{"admin", b->Current().Revisions.at("admin")}}, kHold, marker.Callback());
  a->Incr("admin");
  ASSERT_TRUE(marker.WaitDone());
  EXPECT_FALSE(signer_wait.Done());
  EXPECT_EQ(b->Current().Revisions.at("signer"), signer);
  b->Wake("signer");
  ASSERT_TRUE(signer_wait.Done());
  EXPECT_EQ(signer_wait.got->Revisions->at("signer"), signer_rev);
}

TEST_F(RedisTrackerTest, StartAdoptsStoredRevisions) {
  ASSERT_TRUE(rdb_->Do({"HSET", prefix_ + ":revisions", "rule", "42", "group", "x7y", "server_group", "9"}).ok());
  auto t = Make();
  auto now = t->Current().Revisions;
  EXPECT_EQ(now.at("rule"), 42);
  // Non-digits are skipped; an alias field lands on its kind.
  EXPECT_TRUE(now.at("group") == 7 || now.at("group") == 9);
  // Missing fields were filled with this gateway's start value.
  auto signer = rdb_->Do({"HGET", prefix_ + ":revisions", "signer"});
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ(std::to_string(now.at("signer")), signer->str());
  EXPECT_EQ(t->Incr("rule"), 43);
}

// A count that Redis did not take is counted locally, logged, and then
// counted in Redis once it answers again, so that the other gateways see it.
TEST_F(RedisTrackerTest, FailedCountIsRepairedOnceRedisIsBack) {
  auto binary = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS_SERVER");
  if (!binary) GTEST_SKIP() << "KOVRIN_TEST_REDIS_SERVER is not set";
  kovrin::testing::PrivateRedis server(*binary);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  o.CommandTimeout = Duration::Milliseconds(500);
  auto own = std::make_shared<redis::Client>(o);
  auto a = Make(own);
  auto b = Make(own);
  const int64_t before = a->Current().Revisions.at("approval");

  server.Kill();
  EXPECT_EQ(a->Incr("approval"), before + 1);
  ASSERT_EQ(sink_->Records("redis_hincrby_failed").size(), 1u);
  EXPECT_EQ(sink_->Records("redis_hincrby_failed")[0].value("kind", ""), "approval");
  // Once a count has failed, later ones are left to the repair task and do
  // not wait for Redis again (a Redis that hangs would cost every change
  // hook its time-out).
  const int64_t local = a->Incr("approval");
  EXPECT_EQ(local, before + 2);
  EXPECT_EQ(sink_->Records("redis_hincrby_failed").size(), 1u);

  Outcome b_wait;
  auto w = b->WaitAsync({{"approval", before}}, kHold, b_wait.Callback());
  // Back, and empty: its count starts over below what the gateways showed.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(b_wait.WaitDone()) << [&] {
    std::string all;
    for (const auto& l : sink_->Matching("")) all += l + "\n";
    return all;
  }();  // the repaired count was announced
  EXPECT_TRUE(b_wait.got->Woken);
  // Raised above everything A showed, and taken by B.
  const int64_t repaired = b_wait.got->Revisions->at("approval");
  EXPECT_GT(repaired, local);
  EXPECT_EQ(a->Current().Revisions.at("approval"), repaired);
  auto stored = own->Do({"HGET", prefix_ + ":revisions", "approval"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->str(), std::to_string(repaired));

  // Caught up, counts go to Redis again: in the hash by the time Incr
  // returns.
  bool direct = false;
  for (int i = 0; i < 200 && !direct; ++i) {
    const int64_t rev = a->Incr("admin");
    auto field = own->Do({"HGET", prefix_ + ":revisions", "admin"});
    direct = field.ok() && field->str() == std::to_string(rev);
    if (!direct) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(direct);
}

// What a plain subscriber of the channel saw, in order.
class Heard {
 public:
  redis::SubscriberOptions Options(std::string channel) {
    redis::SubscriberOptions o;
    o.Channels = {std::move(channel)};
    o.OnMessage = [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(mu_);
      got_.emplace_back(payload);
      cv_.notify_all();
    };
    o.ResubscribeDelay = Duration::Milliseconds(50);
    return o;
  }
  // Every message up to and including the first equal to `last`.
  std::vector<std::string> Until(const std::string& last) {
    std::unique_lock lock(mu_);
    auto has = [&] { return std::find(got_.begin(), got_.end(), last) != got_.end(); };
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), has)) << "never heard " << last;
    return {got_.begin(), std::find(got_.begin(), got_.end(), last) + (has() ? 1 : 0)};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

std::string Announcement(std::string_view kind, int64_t rev, const std::string& src) {
  return StrCat(R"({"kind":")", kind, R"(","rev":)", rev, R"(,"src":")", src, R"("})");
}

// The gateway's writers do not wait for Redis: the count and its
// announcement go out behind them, with the bytes and the revisions of a
// direct count, before whatever is queued after them on the sender.
TEST_F(RedisTrackerTest, DeferredCountsAnnounceLikeDirectOnesAndInOrder) {
  Heard heard;
  auto sub = rdb_->NewSubscriber(heard.Options(prefix_));
  ASSERT_TRUE(sub->Start().ok());
  auto a = Make(nullptr, true);
  auto b = Make();
  ASSERT_NE(a->sender(), nullptr);
  EXPECT_EQ(b->sender(), nullptr);
  WaitSubscribed(prefix_, 3);

  const int64_t approval = b->Current().Revisions.at("approval");
  Outcome b_wait;
  auto w = b->WaitAsync({{"approval", approval}}, kHold, b_wait.Callback());
  const int64_t counted = a->Incr("approval");
  EXPECT_EQ(counted, approval + 1);
  ASSERT_TRUE(b_wait.WaitDone());
  EXPECT_EQ(b_wait.got->Revisions->at("approval"), counted);
  EXPECT_EQ(heard.Until(Announcement("approval", counted, a->instance_id())).size(), 1u);

  // What follows a count on the sender finds it in the hash: the registry
  // sync's message makes the others read the revision of a record kind.
  const int64_t signer = a->Incr("signer");
  a->sender()->Send({"PUBLISH", prefix_, "after-signer"}, {});
  auto order = heard.Until("after-signer");
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], Announcement("signer", signer, a->instance_id()));
  b->Wake("signer");
  EXPECT_EQ(b->Current().Revisions.at("signer"), signer);

  // A hash behind what this gateway showed is raised to it, and the raised
  // revision is the one announced.
  ASSERT_TRUE(rdb_->Do({"HSET", prefix_ + ":revisions", "rule", "5"}).ok());
  const int64_t shown = a->Current().Revisions.at("rule");
  const int64_t rule = a->Incr("rule");
  EXPECT_EQ(rule, shown + 1);
  heard.Until(Announcement("rule", rule, a->instance_id()));
  auto stored = rdb_->Do({"HGET", prefix_ + ":revisions", "rule"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->str(), std::to_string(rule));
}

// A deferred count that Redis does not take is logged and repaired like a
// direct one; the writer never waited for it.
TEST_F(RedisTrackerTest, DeferredFailedCountIsRepaired) {
  auto binary = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS_SERVER");
  if (!binary) GTEST_SKIP() << "KOVRIN_TEST_REDIS_SERVER is not set";
  kovrin::testing::PrivateRedis server(*binary);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  o.CommandTimeout = Duration::Milliseconds(500);
  auto own = std::make_shared<redis::Client>(o);
  auto a = Make(own, true);
  auto b = Make(own);
  const int64_t before = a->Current().Revisions.at("approval");

  server.Kill();
  EXPECT_EQ(a->Incr("approval"), before + 1);
  Outcome b_wait;
  auto w = b->WaitAsync({{"approval", before}}, kHold, b_wait.Callback());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(b_wait.WaitDone());  // the repaired count was announced
  ASSERT_EQ(sink_->Records("redis_hincrby_failed").size(), 1u);
  EXPECT_EQ(sink_->Records("redis_hincrby_failed")[0].value("kind", ""), "approval");
  const int64_t repaired = b_wait.got->Revisions->at("approval");
  EXPECT_GT(repaired, before + 1);
  EXPECT_EQ(a->Current().Revisions.at("approval"), repaired);
}

}  // namespace
}  // namespace kovrin::adapter::cluster
