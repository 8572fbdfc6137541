// The engine's life and its races: Stop with sweeps and signing in flight,
// the time-out sweep racing decisions, the task group.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/engine_world.h"
#include "base/task_group.h"

namespace kovrin::orchestrator {
namespace {

using namespace testworld;  // NOLINT

// A leader that counts how often the sweeps ask it.
class CountingLeader final : public port::LeaderElector {
 public:
  bool IsLeader() const override {
    {
      std::lock_guard lock(mu_);
      ++asked_;
    }
    changed_.notify_all();
    return true;
  }
  void Start() override {}
  void Stop() override { stopped_ = true; }

  bool WaitAsked(int n, Duration bound) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound.chrono(), [&] { return asked_ >= n; });
  }
  int asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool stopped() const { return stopped_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int asked_ = 0;  // guarded by mu_
  std::atomic<bool> stopped_{false};
};

Options FastSweeps(Duration stop_wait) {
  Options o;
  o.timeout_sweep_interval = Duration::Milliseconds(1);
  o.cleanup_interval = Duration::Milliseconds(1);
  o.stop_wait = stop_wait;
  return o;
}

TEST(OrchestratorLifecycle, NothingRunsBeforeStart) {
  CountingLeader leader;
  EngineWorld w(FastSweeps(Duration::Seconds(10)), nullptr, &leader);
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  w.Submit("req-1");
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  w.Settle();
  EXPECT_EQ(leader.asked(), 0) << "no sweep before Start";
  EXPECT_TRUE(*w.store->HasCert("req-1")) << "signing needs no Start";
}

// Stop with both sweeps ticking and a signing task held by the CA: the
// sweeps end at once, the leader is stopped, the wait for the signing task
// is bounded, nothing new starts, and the held task still ends cleanly.
TEST(OrchestratorLifecycle, StopWithSweepsAndSigningInFlight) {
  CountingLeader leader;
  EngineWorld w(FastSweeps(Duration::Milliseconds(20)), nullptr, &leader);
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  w.Submit("held");
  w.Submit("late");
  w.ca.Hold();
  ASSERT_TRUE(w.engine->ProcessApproval("held", w.Decision("signer-a", 1)));
  ASSERT_TRUE(w.ca.WaitForCalls(1, Duration::Seconds(10)));
  w.engine->Start();
  w.engine->Start();  // only the first call starts anything
  ASSERT_TRUE(leader.WaitAsked(5, Duration::Seconds(10)));

  w.engine->Stop();  // returns although the CA still holds the signing task
  EXPECT_TRUE(leader.stopped());
  const int asked = leader.asked();
  EXPECT_FALSE(w.engine->WaitIdle(Duration::Milliseconds(1))) << "the held signing task is still running";

  // After Stop no new signing starts: the request stays approved for the
  // signing window to settle.
  ASSERT_TRUE(w.engine->ProcessApproval("late", w.Decision("signer-a", 1)));
  EXPECT_EQ(w.Stored("late")->Status, "approved");
  w.engine->Stop();
  w.engine->Start();

  w.ca.Release();
  w.engine.reset();  // waits for the held task
  EXPECT_EQ(leader.asked(), asked) << "no sweep ticked after Stop";
  EXPECT_TRUE(*w.store->HasCert("held"));
  EXPECT_FALSE(*w.store->HasCert("late"));
  EXPECT_EQ(w.ca.Requests().size(), 1u);
}

TEST(OrchestratorLifecycle, StopWaitsForSigningThatEndsInTime) {
  EngineWorld w(FastSweeps(Duration::Seconds(30)));
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  w.Submit("req-1");
  w.ca.Hold();
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  ASSERT_TRUE(w.ca.WaitForCalls(1, Duration::Seconds(10)));
  w.engine->Start();
  std::thread stopper([&] { w.engine->Stop(); });
  w.ca.Release();
  stopper.join();
  EXPECT_TRUE(*w.store->HasCert("req-1")) << "Stop returned before the running signing task ended";
}

// Decisions and time-out passes at once on requests whose first step ran out
// (the requests themselves have not expired): for each request exactly one
// wins, and the loser changes nothing.
TEST(OrchestratorLifecycle, TimeoutSweepRacingDecisions) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) w.Submit(StrCat("req-", i));
  w.clock.Advance(Duration::Minutes(30) + Duration::Seconds(1));
  const Time now = w.clock.Now();

  std::barrier start(3);
  std::vector<bool> approved(kRequests);
  std::thread decider([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRequests; ++i)
      approved[i] = w.engine->ProcessApproval(StrCat("req-", i), w.Decision("signer-a", 1)).ok();
  });
  std::thread sweeper1([&] {
    start.arrive_and_wait();
    w.engine->DenyTimedOut(now);
  });
  start.arrive_and_wait();
  w.engine->DenyTimedOut(now);
  decider.join();
  sweeper1.join();
  w.Settle();

  std::vector<int> decisions(kRequests), timeouts(kRequests);
  for (const auto& e : w.ledger.Entries()) {
    const int i = std::stoi(e.ResourceID.substr(4));
    (e.ResourceType == "approval" ? decisions : timeouts)[i]++;
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto req = w.Stored(StrCat("req-", i));
    EXPECT_EQ(decisions[i] + timeouts[i], 1);
    EXPECT_EQ(decisions[i] == 1, approved[i]);
    if (approved[i]) {
      EXPECT_EQ(req->Status, "pending");
      EXPECT_EQ(req->CurrentStep, 2);
    } else {
      EXPECT_EQ(req->Status, "denied");
      EXPECT_TRUE(req->Signatures.empty());
    }
  }
}

TEST(TaskGroup, BoundedAndDrainedOnDestruction) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0}, concurrent{0}, most{0};
  {
    base::TaskGroup group(2, 3);
    auto task = [&] {
      const int now = ++concurrent;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      --concurrent;
      ++ran;
    };
    // At most two run and three wait; whatever is posted beyond is refused.
    int posted = 0;
    for (int i = 0; i < 8; ++i) posted += group.Post(task) ? 1 : 0;
    EXPECT_GE(posted, 3);
    EXPECT_LE(posted, 5);
    EXPECT_FALSE(group.WaitIdle(Duration::Milliseconds(1)));
    group.Close();
    EXPECT_FALSE(group.Post(task)) << "closed";
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(group.WaitIdle(Duration::Seconds(10)));
    EXPECT_EQ(ran.load(), posted) << "posted tasks run after Close";
  }
  EXPECT_LE(most.load(), 2);
}

}  // namespace
}  // namespace kovrin::orchestrator
