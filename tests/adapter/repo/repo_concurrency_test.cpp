// The stores under several writers at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/notify/secret_box.h"
#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/store.h"
#include "base/strings.h"
#include "repo_fixture.h"

namespace kovrin::adapter::repo {
namespace {

using testing::DBFixture;

// Six threads with 15 steps each make 90 operations, the total that the counts below are checked
// against.
constexpr int kThreads = 6;
constexpr int kPerThread = 15;

class RepoConcurrencyTest : public DBFixture {};

// Each attempt returns the streak as it stood after that attempt. If two threads read the same old
// value and both wrote it plus one, a number would come back twice and the last one would be
// missing.
TEST_P(RepoConcurrencyTest, ConcurrentFailedAttemptsEachCountOnce) {
  auto box = adapter::notify::SecretBox::FromKey(Bytes(32, 3));
  ASSERT_TRUE(box);
  auto store = NewNotifyStore(*db_, std::make_shared<adapter::notify::SecretBox>(*box));
  ASSERT_TRUE(store);
  core::notify::Channel c;
  c.ID = "wh";
  c.Kind = "webhook";
  c.Config = {{"url", "https://example.invalid/x"}};
  c.CreatedAt = c.UpdatedAt = Time::FromUnix(1767225600);
  ASSERT_TRUE((*store)->SaveNotifyChannel(c));

  std::mutex mu;
  std::vector<int64_t> streaks;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The event ids, such as e2-7, are unique across threads, so no attempt repeats another
        // one.
        auto n = (*store)->RecordNotifyAttempt("wh", StrCat("e", t, "-", i), false, false, "timeout",
                                               Time::FromUnix(1767225600 + i));
        ASSERT_TRUE(n) << n.error().message();
        std::lock_guard lock(mu);
        streaks.push_back(*n);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Threads finish in no fixed order, so the numbers are sorted before they are compared with 1 to
  // 90. Two fives and no six, for instance, would fail.
  std::sort(streaks.begin(), streaks.end());
  std::vector<int64_t> want(kThreads * kPerThread);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(streaks, want);
  auto got = (*store)->GetNotifyChannel("wh");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->FailStreak, kThreads * kPerThread);
  EXPECT_EQ((*got)->Health, "degraded");
}

TEST_P(RepoConcurrencyTest, WritersAndHookRegistrationInterleave) {
  auto store = New(*db_);
  ASSERT_TRUE(store);
  // This hook is in place before the first write, so it has to run once for each of the 90 saves,
  // however many hooks are added meanwhile.
  std::atomic<int> first{0};
  (*store)->SetOnChange([&](std::string_view, std::string_view, std::string_view) { ++first; });
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  // Adds up to 20 more hooks while saves are calling the existing ones. How often these run
  // depends on timing, so their count is not checked.
  std::thread adder([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      (*store)->SetOnChange([&](std::string_view, std::string_view, std::string_view) { ++late; });
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The ids combine thread and step, so no save overwrites another and 90 groups must be
        // loaded at the end.
        core::server::ServerGroup g{StrCat("g", t, "-", i), "group", Time::FromUnix(1767225600 + i), "t"};
        ASSERT_TRUE((*store)->SaveGroup(g));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  adder.join();
  EXPECT_EQ(first.load(), kThreads * kPerThread);
  auto groups = (*store)->LoadGroups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_P(RepoConcurrencyTest, PolicyLookupsDuringChanges) {
  // Declared before the store so that it outlives it. The readers advance it while the store is in
  // use.
  kovrin::testing::FakeClock clock;
  auto store = NewClientPolicyStore(*db_, clock);
  ASSERT_TRUE(store);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = (*store)->ClientPolicy("zor-cli");
        // A reader may start before the first policy has been set, so a lookup that yields nothing
        // is accepted.
        if (p) {
          ASSERT_EQ(p->Component, "zor-cli");
        }
        clock.Advance(Duration::Seconds(7));  // some lookups find the copy stale
      }
    });
  }
  // Only this thread changes the policy, so each read after a set must give the value just
  // written, 1.1 up to 1.20. A reader that loaded the older row must not put it back over the
  // newer one.
  for (int v = 1; v <= 20; ++v) {
    core::device::ClientPolicy p;
    p.Component = "zor-cli";
    p.MinVersion = StrCat("1.", v);
    p.Deadline = p.SetAt = Time::FromUnix(1767225600);
    ASSERT_TRUE((*store)->SetClientPolicy(p));
    auto got = (*store)->ClientPolicy("zor-cli");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MinVersion, p.MinVersion);  // a change made here is seen at once
  }
  stop = true;
  for (auto& r : readers) r.join();
}

// TEST_P bodies run only through an instantiation, and this line makes it for both backends.
KOVRIN_REPO_BACKENDS(RepoConcurrencyTest);

}  // namespace
}  // namespace kovrin::adapter::repo
