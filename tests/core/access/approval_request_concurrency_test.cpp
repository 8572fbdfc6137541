// Many tasks deciding on, reading and copying one shared request at once.
// The readers run back to back, so a lock that lets new readers in ahead of a
// waiting writer never lets a decision through (the first test then hangs).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <thread>
#include <vector>

#include "core/access/approval_request.h"
#include "json/writer.h"
#include "support/test_env.h"

namespace kovrin::core::access {
namespace {

// Steps count from 1, as CurrentStep does, and signer s1 belongs to step 1. The rule's other
// fields stay unset because these tests depend on the chain alone.
RulePtr Chain(int steps) {
  auto r = std::make_shared<ConditionAccessRule>();
  for (int i = 1; i <= steps; ++i) r->ApprovalChain.push_back({i, "s" + std::to_string(i), ""});
  return r;
}

// A snapshot must always satisfy the request's invariants.
void ExpectConsistent(const ApprovalRequest& snap, int steps) {
  // The fields are read directly, so snap must be a copy or a request no other thread still
  // changes. Approval leaves CurrentStep one past the chain, 65 for 64 steps, and CompletedAt must
  // appear together with the terminal status.
  const bool terminal = IsTerminalStatus(snap.Status);
  EXPECT_EQ(terminal, snap.CompletedAt.has_value());
  if (snap.Status == kStatusApproved) {
    EXPECT_EQ(snap.CurrentStep, steps + 1);
  }
  if (snap.Status == kStatusPending) {
    EXPECT_GE(snap.CurrentStep, 1);
    EXPECT_LE(snap.CurrentStep, steps);
  }
}

TEST(ApprovalRequestConcurrency, ApproversRaceThroughTheChain) {
  constexpr int kSteps = 64;
  constexpr int kDeciders = 8;
  constexpr int kReaders = 4;
  testing::FakeClock clock;
  ApprovalRequest req = NewApprovalRequest("req", "dev", "h", "u", Chain(kSteps), clock);
  std::atomic<int> accepted{0};
  std::atomic<int> approved_reports{0};
  std::atomic<bool> done{false};
  // Counts all 12 threads, so none starts before the last one is ready.
  std::latch start(kDeciders + kReaders);

  std::vector<std::thread> threads;
  for (int t = 0; t < kDeciders; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Each round either this decider or another one moves the request on.
      for (int i = 0; i < 4 * kSteps; ++i) {
        // The step may be out of date by the time the signature is added, because another decider
        // can advance in between. Such a signature is still stored but moves nothing. Either way
        // the request has left the snapshot's step when the round ends, so 64 rounds are enough
        // and 256 leave room.
        const ApprovalRequest snap = req;
        ApprovalSignature sig{.ApproverKeyID = "s", .Tier = snap.CurrentStep, .Decision = "approve"};
        if (req.AddSignature(sig, clock).ok()) accepted.fetch_add(1);
        // This also returns true for a request that is already approved, so each decider leaves
        // the loop through here exactly once.
        if (req.AdvanceIfReady(clock)) {
          approved_reports.fetch_add(1);
          break;
        }
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done.load()) {
        // Taking the copy while the deciders write is the point: a torn copy would break the rules
        // checked next.
        ApprovalRequest snap(req);
        ExpectConsistent(snap, kSteps);
        (void)req.ChainProgress();
        (void)req.CurrentStepDef();
        (void)req.HasTimedOut(clock.Now());
        (void)req.DecidingSignature();
        (void)json::Encode(req);
      }
    });
  }
  // The deciders come first in the vector. They must finish before done is set, since the readers
  // loop until then and would never be joined otherwise.
  for (int t = 0; t < kDeciders; ++t) threads[static_cast<size_t>(t)].join();
  done.store(true);
  for (size_t t = kDeciders; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(req.GetStatus(), "approved");
  EXPECT_EQ(req.CurrentStep, kSteps + 1);
  // No accepted signature was lost, and none was stored without being reported as accepted.
  EXPECT_EQ(static_cast<int>(req.Signatures.size()), accepted.load());
  EXPECT_EQ(approved_reports.load(), kDeciders);  // every decider ends seeing it approved
  for (const ChainStepState& s : req.ChainProgress()) EXPECT_EQ(s.State, "approved");
}

TEST(ApprovalRequestConcurrency, OneDenyWinsAgainstApprovalsAndTimeouts) {
  constexpr int kThreads = 9;
  constexpr int kRounds = 200;
  testing::FakeClock clock;
  std::vector<ApprovalRequest> reqs;
  // All requests exist before the threads start, so the vector does not grow while references into
  // it are in use.
  for (int i = 0; i < kRounds; ++i) reqs.push_back(NewApprovalRequest("req", "dev", "h", "u", Chain(2), clock));
  std::vector<std::atomic<int>> enders(kRounds);
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ApprovalRequest& req = reqs[static_cast<size_t>(r)];
        // Lines up all nine threads before each round, so they meet on the same request.
        round.arrive_and_wait();
        // Repeating makes later attempts hit a request that has already ended, where they must be
        // refused.
        for (int i = 0; i < 3; ++i) {
          // Three threads take each role. The approvers sign only step 1 of 2, so the request can
          // reach step 2 but not approval, and denied is the sole possible end.
          switch (t % 3) {
            case 0:
              if (req.AddSignature({.Tier = 1, .Decision = "deny"}, clock).ok()) enders[r].fetch_add(1);
              break;
            case 1:
              (void)req.AddSignature({.Tier = 1, .Decision = "approve"}, clock);
              req.AdvanceIfReady(clock);
              break;
            default:
              if (req.DenyOnTimeout("no response from the approver", clock).ok()) enders[r].fetch_add(1);
              break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < kRounds; ++r) {
    const ApprovalRequest& req = reqs[static_cast<size_t>(r)];
    EXPECT_EQ(req.GetStatus(), "denied");
    EXPECT_EQ(enders[r].load(), 1) << "round " << r;  // exactly one operation ended the request
    ExpectConsistent(req, 2);
  }
}

TEST(ApprovalRequestConcurrency, CrossAssignmentDoesNotDeadlock) {
  testing::FakeClock clock;
  ApprovalRequest a = NewApprovalRequest("a", "dev", "h", "u", Chain(1), clock);
  ApprovalRequest b = NewApprovalRequest("b", "dev", "h", "u", Chain(1), clock);
  std::thread t1([&] {
    // If an assignment locked its target and then its source, these opposite directions could
    // leave each thread waiting for the other, and the test would hang instead of failing.
    for (int i = 0; i < 2000; ++i) a = b;
  });
  std::thread t2([&] {
    for (int i = 0; i < 2000; ++i) b = a;
  });
  t1.join();
  t2.join();
  // Which ID survives depends on scheduling, so only equality is checked.
  EXPECT_EQ(a.RequestID, b.RequestID);
}

}  // namespace
}  // namespace kovrin::core::access
