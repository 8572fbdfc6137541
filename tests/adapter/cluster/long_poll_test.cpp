// Long polls on the change tracker through the real HTTP server: parked
// without a thread, released at once when the client goes, refused beyond
// two per key, and all answered when the tracker closes before the server
// shuts down (the gateway's shutdown order).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/raw_client.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "base/strings.h"
#include "json/reader.h"
#include "support/change_poll_route.h"
#include "support/test_env.h"

namespace kovrin::adapter::cluster {
namespace {

using base::Duration;
using base::StrCat;
using httpapi::testing::RawConn;

using kovrin::testing::Eventually;

// Serves GET /changes from a real server on a loopback port and drives it over raw connections.
// Each test sends polls that name the current revision, so they park, and waits on WaiterCount
// before it acts. It then ends the polls by a change, a dropped connection or a close of the
// tracker, and checks the answers or the freed slots.
class LongPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_ = NewTracker(nullptr);
    tracker_->SetSettleWindow(Duration());
    ASSERT_TRUE(router_.Handle("GET /changes", kovrin::testing::ChangePollRoute(*tracker_, Duration::Seconds(20))).ok());
    httpapi::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.min_workers = 1;
    o.max_workers = 2;  // a parked poll holding a worker would stall the rest
    server_ = std::make_unique<httpapi::Server>(o, router_.AsHandler());
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    // Goes first because a parked poll may hold for 20 s, while Shutdown is given only 5 s.
    tracker_->Close();
    (void)server_->Shutdown(Duration::Seconds(5));
  }
  // The revision is read at call time, so the poll has nothing new to report and parks. Built
  // before an Incr of "rule" and sent after it, it would be answered at once.
  std::string Poll(const std::string& key) {
    return httpapi::testing::Get(StrCat("/changes?since=rule:", tracker_->Current().Revisions.at("rule")),
                                 StrCat("X-Device-Key-ID: ", key, "\r\n"));
  }

  // Members are destroyed in reverse order, so the server goes before the tracker and router its
  // route was built on.
  httpapi::Router router_;
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<httpapi::Server> server_;
};

TEST_F(LongPollTest, ParkedPollsWakeAndTheThirdPerKeyIsRefused) {
  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < 20; ++i) {
    polls.push_back(std::make_unique<RawConn>(server_->Port()));
    // i / 2 pairs the connections: 0 and 1 share dev-0, 18 and 19 share dev-9, so ten keys each
    // fill both slots.
    ASSERT_TRUE(polls.back()->Send(Poll(StrCat("dev-", i / 2))));
  }
  // All must be parked first, or the extra dev-0 poll could overtake one of the pair and take its
  // slot.
  ASSERT_TRUE(Eventually([&] { return tracker_->WaiterCount() == 20; }));
  RawConn third(server_->Port());
  ASSERT_TRUE(third.Send(Poll("dev-0")));
  auto refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->Header("retry-after"), "5");

  const int64_t rev = tracker_->Incr("rule");
  for (auto& p : polls) {
    auto r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto body = json::Parse(r->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["revisions"]["rule"], rev);
  }
  // The slots were given back with the answers.
  auto again = tracker_->AcquireSlot("dev-0");
  EXPECT_TRUE(again.Admitted);
}

TEST_F(LongPollTest, ClientThatGoesAwayReleasesItsSlotAtOnce) {
  {
    RawConn a(server_->Port()), b(server_->Port());
    ASSERT_TRUE(a.Send(Poll("dev-1")));
    ASSERT_TRUE(b.Send(Poll("dev-1")));
    ASSERT_TRUE(Eventually([&] { return tracker_->WaiterCount() == 2; }));
    EXPECT_FALSE(tracker_->AcquireSlot("dev-1").Admitted);
  }
  // Eventually gives up after 10 s, before the 20 s hold could end the waits by itself.
  ASSERT_TRUE(Eventually([&] { return tracker_->WaiterCount() == 0; }));
  auto x = tracker_->AcquireSlot("dev-1");
  auto y = tracker_->AcquireSlot("dev-1");
  EXPECT_TRUE(x.Admitted && y.Admitted);
}

TEST_F(LongPollTest, ClosingTheTrackerAnswersEveryParkedPoll) {
  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < 10; ++i) {
    polls.push_back(std::make_unique<RawConn>(server_->Port()));
    // One key per poll, so the limit of two refuses none.
    ASSERT_TRUE(polls.back()->Send(Poll(StrCat("dev-", i))));
  }
  ASSERT_TRUE(Eventually([&] { return tracker_->WaiterCount() == 10; }));
  tracker_->Close();
  EXPECT_TRUE(server_->Shutdown(Duration::Seconds(5)).ok());  // nothing left to cut
  for (auto& p : polls) {
    auto r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace kovrin::adapter::cluster
