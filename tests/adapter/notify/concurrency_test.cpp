// Many events at once: every delivery made and recorded, on the bounded
// pool, with Notify never waiting for a channel.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "adapter/notify/dispatcher.h"
#include "base/strings.h"
#include "notify_test_util.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;

cn::Event Resolved(std::string id) {
  cn::Event e;
  e.Kind = std::string(cn::kApprovalResolved);
  e.ID = std::move(id);
  e.Resolution = std::string(cn::kResolutionApproved);
  return e;
}

TEST(Concurrency, AThousandEventsToThreeChannelsOnTheBoundedPool) {
  ScriptedPeer peer;
  SQLiteStore db;
  for (const char* id : {"nc_a", "nc_b", "nc_c"}) {
    ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel(id, "webhook", {{"url", peer.URL(StrCat("/", id))}})));
  }
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger());
  constexpr int kEvents = 1000;
  // Raised from several threads at once, as the engine and the APIs do.
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&, t] {
      for (int i = t; i < kEvents; i += 4) d->Notify(Resolved(StrCat("req-", i)));
    });
  }
  for (auto& t : raisers) t.join();
  d->Wait();

  EXPECT_EQ(peer.RequestCount(), 3u * kEvents);
  const auto attempts = Attempts(*db.db);
  ASSERT_EQ(attempts.size(), 3u * kEvents);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.ok) << a.channel_id << " " << a.reason;
    seen.emplace(a.channel_id, a.event_id);
  }
  EXPECT_EQ(seen.size(), 3u * kEvents);  // each channel once per event
  EXPECT_GE(d->delivery_threads(), 1u);
  EXPECT_LE(d->delivery_threads(), kDeliveryThreads);
}

TEST(Concurrency, NotifyReturnsWhileChannelsHang) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> answered{0};
  testing::FakeHttpServer peer([&](const testing::HttpRequest&) {
    std::unique_lock lock(mu);
    // Bounded: a Notify that waited for the channel would make this time out
    // and the test fail instead of hang.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    ++answered;
    return testing::HttpResponse{};
  });
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL() + "/hook"}})));
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true, .timeout = Duration::Seconds(60)},
                           logging::Logger());
  for (int i = 0; i < 50; ++i) d->Notify(Resolved(StrCat("req-", i)));
  EXPECT_EQ(answered.load(), 0);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  d->Wait();
  EXPECT_EQ(answered.load(), 50);
  EXPECT_EQ(Attempts(*db.db).size(), 50u);
}

TEST(Concurrency, AFullQueueDropsWithARecord) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  testing::FakeHttpServer peer([&](const testing::HttpRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    return testing::HttpResponse{};
  });
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL() + "/hook"}})));
  auto sink = std::make_shared<testing::CaptureSink>();
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true, .timeout = Duration::Seconds(60)},
                           CapturingLogger(sink), {.max_queued_events = 4});
  // The threads take the first events off the queue; once they hang, four
  // wait and the rest are dropped.
  int raised = 0;
  while (sink->Records("notify_queue_full").empty() && raised < 1000) d->Notify(Resolved(StrCat("req-", raised++)));
  const auto full = sink->Records("notify_queue_full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["level"], "ERROR");
  EXPECT_EQ(full[0]["event"], "approval_resolved");
  EXPECT_EQ(full[0]["event_id"], StrCat("req-", raised - 1));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  d->Wait();
  EXPECT_EQ(Attempts(*db.db).size(), static_cast<size_t>(raised - 1));
}

}  // namespace
}  // namespace kovrin::adapter::notify
