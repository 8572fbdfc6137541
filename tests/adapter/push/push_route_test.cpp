// The push route under threads that send while another switches senders,
// the spacing of its status refreshes, and the approval watch's cadence on an
// injected clock.
#include "adapter/push/push_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "adapter/push/relay.h"
#include "relay_fakes.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::adapter::push {
namespace {

using testfakes::FakeRelay;
using testfakes::Word;
using testing::HttpResponse;

// Counts what reaches it.
class CountingSender final : public port::PushSender {
 public:
  bool Enabled() const override { return true; }
  void SendApprovalPush(std::string_view, port::ApprovalPushPayload, std::optional<bool>) override { ++n; }
  void SendAdminNotify(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {
    ++n;
  }
  void SendWebActionPush(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {
    ++n;
  }
  std::atomic<int64_t> n{0};
};

constexpr std::string_view kDevice = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

TEST(PushRoute, SendsLandOnOneSenderWhileAnotherThreadSwitches) {
  FakeRelay relay;
  relay.Script("/v1/push", {HttpResponse{.status = 200}});
  auto built = NewRelay(relay.URL(), "tok", "");
  ASSERT_TRUE(built.ok());
  std::shared_ptr<RelaySender> retired = std::move(*built);
  retired->Retire();
  auto a = std::make_shared<CountingSender>();
  auto b = std::make_shared<CountingSender>();

  PushRoute route;
  route.DropRelay(a);
  constexpr int kThreads = 32;
  constexpr int kSends = 300;
  std::atomic<bool> done{false};
  std::atomic<int64_t> switches{0};
  std::thread switcher([&] {
    for (int i = 0; !done.load(); ++i) {
      switch (i % 3) {
        case 0: route.DropRelay(b); break;
        case 1: route.UseRelay(retired, "old", true); break;
        default: route.DropRelay(a); break;
      }
      ++switches;
      // Readers of State and CanLeave see a consistent pair.
      if (route.CanLeave()) {
        EXPECT_EQ(route.CustomerID(), "old");
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (switches.load() < 3) std::this_thread::yield();  // the switching is under way
      for (int i = 0; i < kSends; ++i) {
        switch ((t + i) % 3) {
          case 0: route.SendAdminNotify(kDevice, false, "k", "t", "b"); break;
          case 1: route.SendWebActionPush(kDevice, false, "act-1", "t", "b"); break;
          default: route.SendApprovalPush(kDevice, {}, std::nullopt); break;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  done = true;
  switcher.join();

  // Every send went to exactly one sender: the counted ones plus those the
  // retired relay swallowed make the total; the retired relay sent nothing.
  const int64_t counted = a->n + b->n;
  EXPECT_LE(counted, int64_t{kThreads} * kSends);
  EXPECT_GT(switches.load(), 3);
  EXPECT_EQ(relay.Count("/v1/push"), 0u);

  // Without the retired relay in the rotation every send is counted.
  route.DropRelay(a);  // off the retired relay the first part may have left in use
  a->n = 0;
  b->n = 0;
  done = false;
  std::thread flipper([&] {
    for (int i = 0; !done.load(); ++i) route.DropRelay(i % 2 == 0 ? a : b);
  });
  std::vector<std::thread> again;
  for (int t = 0; t < kThreads; ++t) {
    again.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) route.SendAdminNotify(kDevice, false, "k", "t", "b");
    });
  }
  for (auto& s : again) s.join();
  done = true;
  flipper.join();
  EXPECT_EQ(a->n + b->n, int64_t{kThreads} * kSends);
}

TEST(PushRoute, StateBelongsToTheRelayAndDirectPushHasNone) {
  PushRoute route;
  EXPECT_FALSE(route.Enabled());
  EXPECT_EQ(route.State(), "");
  auto counting = std::make_shared<CountingSender>();
  route.DropRelay(counting);
  EXPECT_TRUE(route.Enabled());
  EXPECT_EQ(route.State(), "");
  EXPECT_EQ(route.Detail(), "");
  EXPECT_EQ(route.Relay(), nullptr);

  FakeRelay relay;
  auto built = NewRelay(relay.URL(), "", "");
  ASSERT_TRUE(built.ok());
  std::shared_ptr<RelaySender> sender = std::move(*built);
  route.UseRelay(sender, "acme", false);
  EXPECT_EQ(route.State(), "unregistered");
  EXPECT_FALSE(route.Enabled());
  EXPECT_EQ(route.CustomerID(), "acme");
  EXPECT_FALSE(route.CanLeave());
  EXPECT_EQ(route.Relay(), sender.get());
  route.DropRelay(counting);
  EXPECT_EQ(route.CustomerID(), "");
  EXPECT_EQ(route.Relay(), nullptr);
}

TEST(PushRoute, RefreshAsksAtMostOncePerFiveSeconds) {
  FakeRelay relay;
  relay.Script("/v1/status", {Word(403, "disabled")});
  testing::FakeClock clock;
  PushRoute route(clock);
  route.Refresh();  // direct push: nothing to ask

  auto built = NewRelay(relay.URL(), "", "");
  ASSERT_TRUE(built.ok());
  std::shared_ptr<RelaySender> sender = std::move(*built);
  route.UseRelay(sender, "acme", true);
  route.Refresh();  // no credential yet: nothing to ask
  EXPECT_EQ(relay.Count("/v1/status"), 0u);

  sender->SetAuthToken("tok");
  route.Refresh();
  route.Refresh();
  EXPECT_EQ(relay.Count("/v1/status"), 1u);
  EXPECT_EQ(route.Detail(), "disabled");
  clock.Advance(base::Duration::Milliseconds(4999));
  route.Refresh();
  EXPECT_EQ(relay.Count("/v1/status"), 1u);
  clock.Advance(base::Duration::Milliseconds(1));
  route.Refresh();
  EXPECT_EQ(relay.Count("/v1/status"), 2u);
}

TEST(RelayApprovalWatch, CadenceFollowsTheRelaysAnswers) {
  FakeRelay relay;
  std::vector<HttpResponse> answers(121, Word(403, "pending"));
  answers.push_back(HttpResponse{.status = 200});
  answers.push_back(Word(403, "pending"));
  answers.push_back(HttpResponse{.status = 200});
  answers.push_back(Word(403, "unknown"));
  answers.push_back(HttpResponse{.status = 404});
  relay.Script("/v1/status", answers);
  auto built = NewRelay(relay.URL(), "tok", "");
  ASSERT_TRUE(built.ok());
  auto sink = std::make_shared<testing::CaptureSink>();
  const logging::Logger log(logging::Level::kDebug, logging::Format::kJSON, sink);
  testing::FakeClock clock;
  const base::Time start = clock.Now();
  testfakes::TaskSleeper sleeper(1000, &clock);

  RelayApprovalWatch watch(**built, log, sleeper.Options());
  watch.Run(std::stop_token());  // ends at the 404

  using base::Duration;
  std::vector<Duration> want(120, Duration::Seconds(30));  // after checks 1..120, still waiting
  want.push_back(Duration::Seconds(300));  // more than 120 checks without approval
  want.push_back(Duration::Seconds(60));  // approved
  want.push_back(Duration::Seconds(30));  // waiting again: the count started over
  want.push_back(Duration::Seconds(60));  // approved
  want.push_back(Duration::Seconds(300));  // the relay forgot the gateway
  EXPECT_EQ(sleeper.Slept(), want);
  EXPECT_EQ(relay.Count("/v1/status"), 126u);
  EXPECT_EQ(clock.Now().Sub(start), Duration::Seconds(120 * 30 + 300 + 60 + 30 + 60 + 300));
  EXPECT_EQ(sink->Records("relay_approved").size(), 2u);
  EXPECT_EQ(sink->Records("relay_access_withdrawn").size(), 1u);
  EXPECT_EQ(sink->Records("relay_registration_gone").size(), 1u);
  const auto unsupported = sink->Records("relay_status_unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0]["note"], "the state follows push results instead");
  EXPECT_EQ(unsupported[0]["level"], "INFO");
}

TEST(RelayApprovalWatch, WaitsForACredentialAndEndsOnceRetired) {
  FakeRelay relay;
  relay.Script("/v1/status", {HttpResponse{.status = 500}});
  auto built = NewRelay(relay.URL(), "", "");
  ASSERT_TRUE(built.ok());
  RelaySender& sender = **built;
  auto sink = std::make_shared<testing::CaptureSink>();
  const logging::Logger log(logging::Level::kDebug, logging::Format::kJSON, sink);
  testfakes::TaskSleeper sleeper(1000);
  sleeper.OnTurn([&](size_t n) {
    if (n == 1) sender.SetAuthToken("tok");  // the registration got its token
    if (n == 2) sender.Retire();
  });
  RelayApprovalWatch watch(sender, log, sleeper.Options());
  watch.Run(std::stop_token());

  EXPECT_EQ(relay.Count("/v1/status"), 1u);  // none while unregistered, none once retired
  EXPECT_EQ(sleeper.Slept(), (std::vector<base::Duration>(2, base::Duration::Seconds(30))));
  const auto failed = sink->Records("relay_status_check_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["error"], "push relay: status answered 500 Internal Server Error");
}

TEST(RelayApprovalWatch, StopEndsAParkedWatch) {
  FakeRelay relay;
  relay.Script("/v1/status", {Word(403, "pending")});
  auto built = NewRelay(relay.URL(), "tok", "");
  ASSERT_TRUE(built.ok());
  testfakes::TaskSleeper sleeper(2);
  RelayApprovalWatch watch(**built, logging::Default(), sleeper.Options());
  watch.Start();
  ASSERT_TRUE(testing::Eventually([&] { return sleeper.Slept().size() == 3; }));
  watch.Stop();
  watch.Stop();
  EXPECT_EQ(relay.Count("/v1/status"), 3u);
}

}  // namespace
}  // namespace kovrin::adapter::push
