// The pending-customer watcher over a fake console: what it announces and to
// whom, the quiet window, the failure warning, and its loop's cadence and
// stop on an injected clock.
#include "adapter/relaypending/checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>

#include "support/capture_sink.h"
#include "support/fake_notifier.h"
#include "support/fake_push_sender.h"
#include "support/test_env.h"

namespace kovrin::adapter::relaypending {
namespace {

using base::Duration;
using port::RelayCustomer;

// The fingerprint has a default, so customers made with one argument differ only by ID. Passing a
// second one makes the same ID appear with another key.
RelayCustomer Waiting(std::string id, std::string fingerprint = "fp-1") {
  return RelayCustomer{.ID = std::move(id), .State = "pending", .KeyFingerprint = std::move(fingerprint)};
}

// The console: a list per poll (the last repeats) or a failure; optionally
// each poll takes time on the injected clock.
class FakeConsole final : public port::RelayConsole {
 public:
  // Without a clock the console records no poll times and ignores the poll time.
  explicit FakeConsole(testing::FakeClock* clock = nullptr) : clock_(clock) {}
  void Answer(Result<std::vector<RelayCustomer>> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // poll_time_ is neither atomic nor guarded by mu_, so set it before the checker starts its
  // thread.
  void SetPollTime(Duration d) { poll_time_ = d; }
  int Polls() const { return polls_; }
  int MaxInFlight() const { return max_in_flight_; }
  // Returns a copy made under the lock, so the caller can walk it while polls go on.
  std::vector<base::Time> PolledAt() const {
    std::lock_guard lock(mu_);
    return polled_at_;
  }

  Result<std::vector<RelayCustomer>> Customers(std::string_view state) override {
    const int now = ++in_flight_;
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once the
    // stored value is at least now. With now 2 and m 1 it stores 2; if another thread stored 3
    // first, m becomes 3 and nothing is written.
    for (int m = max_in_flight_; now > m && !max_in_flight_.compare_exchange_weak(m, now);) {
    }
    // With no answer queued, a poll succeeds with an empty list.
    Result<std::vector<RelayCustomer>> out = std::vector<RelayCustomer>{};
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(state, "pending");
      // Taken before the clock is advanced, so it is the time the poll began.
      if (clock_ != nullptr) polled_at_.push_back(clock_->Now());
      if (!answers_.empty()) {
        out = answers_.front();
        // The last answer is kept, so later polls see it again.
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    // Advanced while the poll still counts as in flight and after mu_ is released, so a second
    // poll started meanwhile could enter and be seen in max_in_flight_.
    if (clock_ != nullptr && poll_time_ > Duration()) clock_->Advance(poll_time_);
    // Counts finished polls, since it comes after the poll time has passed.
    ++polls_;
    --in_flight_;
    return out;
  }
  Status Decide(std::string_view, bool) override { return Ok(); }
  Status Delete(std::string_view) override { return Ok(); }

 private:
  testing::FakeClock* clock_;
  Duration poll_time_;
  mutable std::mutex mu_;
  std::deque<Result<std::vector<RelayCustomer>>> answers_;  // guarded by mu_
  std::vector<base::Time> polled_at_;  // guarded by mu_
  std::atomic<int> polls_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// A fixed signer list in the order of Add. Get returns null for an unknown ID.
class Signers final : public port::SignerLookup {
 public:
  void Add(std::string id, std::string role, bool approved, std::string token, bool sandbox = false) {
    core::signer::SignerRecord s;
    s.SignerID = std::move(id);
    s.Role = std::move(role);
    s.Approved = approved;
    s.PushToken = std::move(token);
    s.PushSandbox = sandbox;
    list_.push_back(std::make_shared<const core::signer::SignerRecord>(std::move(s)));
  }
  port::SignerPtr Get(std::string_view id) const override {
    for (const auto& s : list_) {
      if (s->SignerID == id) return s;
    }
    return nullptr;
  }
  std::vector<port::SignerPtr> List() const override { return list_; }

 private:
  std::vector<port::SignerPtr> list_;
};

// Sets up six signers of which only root-a and root-b should get pushes. Each of the others misses
// one condition: approval, a push token, or the role, which must be exactly "root", so "Root" does
// not count.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() {
    signers_.Add("root-a", "root", true, "tok-a");
    // The one sandbox phone, so a flag that is lost or mixed up between signers shows.
    signers_.Add("root-b", "root", true, "tok-b", true);
    signers_.Add("root-unapproved", "root", false, "tok-c");
    signers_.Add("root-no-phone", "root", true, "");
    signers_.Add("super", "super_admin", true, "tok-d");
    signers_.Add("odd", "Root", true, "tok-e");
  }

  // The checker gets plain pointers to the fixture's members, so it must not outlive the test
  // body. Tests hold it in a local, which is destroyed before the fixture.
  std::unique_ptr<Checker> Make() {
    CheckerOptions o;
    o.clock = &clock_;
    o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    auto c = std::make_unique<Checker>(&console_, &signers_, &push_, std::move(o));
    c->SetNotifier(&notify_);
    return c;
  }
  // One poll, with its pushes done.
  void Poll(Checker& c) {
    c.CheckOnce();
    // Pushes may still be under way when CheckOnce returns; without this wait the tests could read
    // the notices too early.
    c.WaitPushes();
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& n : push_.Notices()) out.push_back(n.Body);
    return out;
  }

  testing::FakeClock clock_;
  FakeConsole console_{&clock_};
  Signers signers_;
  testing::FakePushSender push_;
  testing::FakeNotifier notify_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
};

TEST_F(CheckerTest, AnnouncesNewWaitingCustomersToApprovedRootPhones) {
  // Queued once, so the second poll below sees the same two customers.
  console_.Answer(std::vector{Waiting("acme"), Waiting("beta")});
  auto c = Make();
  Poll(*c);

  const auto events = notify_.Events();
  // One event for the whole batch, while pushes go out one per phone: two customers and two phones
  // give one event and two notices.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "admin_notify");
  EXPECT_EQ(events[0].ID, "relay_queue");
  EXPECT_EQ(events[0].Topic, "relay_pending");
  EXPECT_EQ(events[0].Step, 0);
  EXPECT_TRUE(events[0].ExpiresAt.IsZero());
  auto notices = push_.Notices();
  // Sorted by token so that the test does not depend on the order in which pushes are sent.
  std::sort(notices.begin(), notices.end(), [](const auto& a, const auto& b) { return a.Token < b.Token; });
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& [i, token, sandbox] : {std::tuple{0, "tok-a", false}, std::tuple{1, "tok-b", true}}) {
    EXPECT_EQ(notices[i].Token, token);
    EXPECT_EQ(notices[i].Sandbox, sandbox);
    EXPECT_EQ(notices[i].Kind, "relay_pending");
    EXPECT_EQ(notices[i].Title, "Relay approval waiting");
    EXPECT_EQ(notices[i].Body, "2 gateways are waiting to be let in. Open the Admin tab to review.");
  }
  const auto logged = sink_->Records("relay_pending_notify");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["new"], 2);
  EXPECT_EQ(logged[0]["pending_total"], 2);
  EXPECT_EQ(logged[0]["component"], "relay_pending");

  // The same two again: nothing.
  Poll(*c);
  EXPECT_EQ(notify_.Events().size(), 1u);
  EXPECT_EQ(push_.Notices().size(), 2u);
}

TEST_F(CheckerTest, QuietWindowSpacesAnnouncements) {
  // One answer per poll, at minutes 0, 3, 6 and 10; the poll at minute 30 repeats the last.
  console_.Answer(std::vector{Waiting("acme")});
  console_.Answer(std::vector{Waiting("acme"), Waiting("beta")});
  console_.Answer(std::vector{Waiting("acme"), Waiting("beta"), Waiting("gamma")});
  console_.Answer(std::vector{Waiting("acme"), Waiting("beta"), Waiting("gamma")});
  auto c = Make();
  Poll(*c);  // acme: told at once
  EXPECT_EQ(Bodies().back(), "1 gateway is waiting to be let in. Open the Admin tab to review.");
  clock_.Advance(Duration::Minutes(3));
  Poll(*c);  // beta arrives inside the window: owed
  clock_.Advance(Duration::Minutes(3));
  Poll(*c);  // gamma too
  // Still the first announcement alone: one event, and its two pushes to the two root phones.
  EXPECT_EQ(notify_.Events().size(), 1u);
  EXPECT_EQ(push_.Notices().size(), 2u);
  // 3 + 3 + 4 puts this poll exactly on the window's edge, which already counts as outside it.
  clock_.Advance(Duration::Minutes(4));  // ten minutes since the announcement
  Poll(*c);  // nobody new, but two owed: told with the current total
  EXPECT_EQ(notify_.Events().size(), 2u);
  ASSERT_EQ(push_.Notices().size(), 4u);
  EXPECT_EQ(Bodies().back(), "3 gateways are waiting to be let in. Open the Admin tab to review.");
  const auto logged = sink_->Records("relay_pending_notify");
  ASSERT_EQ(logged.size(), 2u);
  // "new" counts those not yet told about, beta and gamma, while "pending_total" also includes
  // acme.
  EXPECT_EQ(logged[1]["new"], 2);
  EXPECT_EQ(logged[1]["pending_total"], 3);
  // Nobody is owed any more, so the passing of time alone announces nothing.
  clock_.Advance(Duration::Minutes(20));
  Poll(*c);
  EXPECT_EQ(notify_.Events().size(), 2u);
}

TEST_F(CheckerTest, ReturningAndReKeyedCustomersAreNewAndFailedPollsChangeNothing) {
  console_.Answer(std::vector{Waiting("acme")});
  console_.Answer(Error("relay admin: 503 Service Unavailable: "));
  console_.Answer(std::vector<RelayCustomer>{});  // acme approved
  console_.Answer(std::vector{Waiting("acme")});  // pending again
  console_.Answer(std::vector{Waiting("acme", "fp-2")});  // registered again with another key
  auto c = Make();
  // Counts announcements by their log records, one for each.
  const auto told = [&] { return sink_->Records("relay_pending_notify").size(); };
  Poll(*c);
  EXPECT_EQ(told(), 1u);
  // Moves past the quiet window first, so that silence in the next poll comes from the failure and
  // not from the window.
  clock_.Advance(Duration::Minutes(10));
  Poll(*c);  // failed: the announced set stays
  EXPECT_EQ(told(), 1u);
  EXPECT_EQ(sink_->Records("relay_pending_poll_failed").size(), 1u);
  EXPECT_EQ(sink_->Records("relay_pending_poll_failed")[0]["level"], "DEBUG");
  // The empty list drops acme from the announced set, which is why the next poll treats it as new.
  Poll(*c);
  EXPECT_EQ(told(), 1u);
  Poll(*c);
  // No clock step was needed: the last announcement was at minute 0 and it is now minute 10.
  EXPECT_EQ(told(), 2u);
  // The window opened again with the announcement just made, so it has to pass before the re-keyed
  // customer can be told at once.
  clock_.Advance(Duration::Minutes(10));
  Poll(*c);
  // The ID is the same but the fingerprint is not, so a customer is recognised by both together.
  EXPECT_EQ(told(), 3u);
}

TEST_F(CheckerTest, DisabledPushStillRaisesTheEvent) {
  push_.SetEnabled(false);
  console_.Answer(std::vector{Waiting("acme")});
  auto c = Make();
  // The event and the pushes are separate paths: turning off the sender stops only the second.
  Poll(*c);
  EXPECT_EQ(notify_.Events().size(), 1u);
  EXPECT_TRUE(push_.Notices().empty());
}

TEST_F(CheckerTest, TwelveFailuresInARowWarnOnce) {
  // 30 failures, one success and 12 failures make 43 answers, matching the 11 + 19 + 1 + 12 polls
  // below.
  for (int i = 0; i < 30; ++i) console_.Answer(Error("relay admin: 401 Unauthorized: bad_token"));
  console_.Answer(std::vector<RelayCustomer>{});
  for (int i = 0; i < 12; ++i) console_.Answer(Error("relay admin: 401 Unauthorized: bad_token"));
  auto c = Make();
  // One short of the threshold, so no warning yet.
  for (int i = 0; i < 11; ++i) Poll(*c);
  EXPECT_TRUE(sink_->Records("relay_pending_poll_failing").empty());
  // Brings the streak to 30: the warning comes at the twelfth failure and is not repeated for the
  // 18 after it.
  for (int i = 0; i < 19; ++i) Poll(*c);
  auto warned = sink_->Records("relay_pending_poll_failing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["error"], "relay admin: 401 Unauthorized: bad_token");
  Poll(*c);  // a success ends the streak
  // Exactly 12 again, so a second warning shows that the success set the count back to zero.
  for (int i = 0; i < 12; ++i) Poll(*c);
  EXPECT_EQ(sink_->Records("relay_pending_poll_failing").size(), 2u);
}

TEST_F(CheckerTest, WithoutAConsoleNothingStarts) {
  // A null console or a null push sender makes Start do nothing, and Stop must still be harmless
  // afterwards. Only the second checker could reach console_, so the poll count speaks for that
  // one.
  Checker none(nullptr, &signers_, &push_);
  none.Start();
  none.Stop();
  Checker no_push(&console_, &signers_, nullptr);
  no_push.Start();
  no_push.Stop();
  EXPECT_EQ(console_.Polls(), 0);
}

// Each thread's sleep moves the clock, then waits for the test to let it
// through; the loop's cadence shows in the poll times.
TEST_F(CheckerTest, SlowPollsNeverOverlapAndMissedTicksAreDropped) {
  console_.SetPollTime(Duration::Seconds(6));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> slept;
  CheckerOptions o;
  o.clock = &clock_;
  // Runs on the checker's thread and stands in for real waiting. True tells the loop to go on,
  // false that it was asked to stop.
  o.sleep = [&](Duration d, std::stop_token stop) {
    std::unique_lock lock(mu);
    slept.push_back(d);
    cv.notify_all();
    // The fourth sleep parks. The predicate is never true, so only a stop request ends the wait,
    // which releases mu meanwhile and so lets the test read slept.
    if (slept.size() > 3) {
      std::condition_variable_any parked;
      parked.wait(lock, stop, [] { return false; });
      return false;
    }
    // The sleep takes no real time; the injected clock simply jumps by the requested length.
    clock_.Advance(d);
    return true;
  };
  Checker c(&console_, &signers_, &push_, std::move(o));
  const base::Time start = clock_.Now();
  c.Start();
  c.Start();  // once
  {
    std::unique_lock lock(mu);
    // The limit is real time and only matters if the loop gets stuck; normally the fourth sleep is
    // reached at once.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return slept.size() == 4; }));
  }
  // Frees the parked sleep through its stop token. The second call checks that stopping twice is
  // allowed.
  c.Stop();
  c.Stop();
  EXPECT_EQ(console_.MaxInFlight(), 1);
  // Each sleep covers what is left until the next start. A poll begun at 0 ends at 6, and 4 more
  // seconds lead to 10; sleeping a full interval after each poll would let the starts drift.
  EXPECT_EQ(slept, (std::vector<Duration>(4, Duration::Seconds(4))));
  std::vector<Duration> at;
  for (const base::Time& t : console_.PolledAt()) at.push_back(t.Sub(start));
  EXPECT_EQ(at, (std::vector<Duration>{Duration(), Duration::Seconds(10), Duration::Seconds(20),
                                       Duration::Seconds(30)}));
  c.Start();  // stopped for good
  // Four polls as before: a Start after Stop must not bring the loop back.
  EXPECT_EQ(console_.Polls(), 4);
}

}  // namespace
}  // namespace kovrin::adapter::relaypending
