// Two gateways, each with its own engine, client and store, on one Redis
// server: the final approval of a request reaches both at once.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/state/state_store.h"
#include "freeze/freeze.h"
#include "orchestrator/engine_world.h"
#include "redis/client.h"
#include "redis/test_server.h"

namespace kovrin::orchestrator {
namespace {

using namespace testworld;  // NOLINT

struct Gateway {
  // The initializer list sets only `freeze`. `store` starts null and must be assigned in the body
  // before the engine is built, because `Deps` dereferences it.
  Gateway(const std::string& addr, const std::string& prefix, testing::FakeAuditLog& ledger,
          const testing::FakeClock& clock)
      : freeze(clock) {
    redis::Options o;
    o.Addr = addr;
    store = adapter::state::NewRedisStore(std::make_shared<redis::Client>(o), prefix);
    Options opts;
    opts.clock = &clock;
    engine = std::make_unique<Orchestrator>(
        Deps{.ca = ca, .freeze = freeze, .store = *store, .leader = leader, .ledger = &ledger}, kCertTTL, opts);
    engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  }
  // The engine goes first, while the store, signer, freeze manager and leader it was built with
  // are still alive.
  ~Gateway() { engine.reset(); }

  std::unique_ptr<port::StateStore> store;
  testing::FakeCASigner ca;
  freeze::Manager freeze;
  LocalLeader leader;
  std::unique_ptr<Orchestrator> engine;
};

// `step` becomes the signature's `Tier`: the test passes 1 for signer-a and 2 for signer-b, the
// order in which the rule lists them.
ApprovalSignature Approve(std::string signer, int step, const Clock& clock) {
  return ApprovalSignature{.ApproverKeyID = std::move(signer),
                           .Signature = base::ToBytes("sig"),
                           .Tier = step,
                           .Decision = "approve",
                           .Timestamp = clock.Now(),
                           .SigVersion = "2"};
}

TEST(OrchestratorRedis, TwoGatewaysRaceTheFinalApproval) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
  // Both gateways get the same prefix, so they work on the same keys; separate prefixes would
  // leave nothing to race for.
  const std::string prefix = testing::UniqueRedisPrefix();
  testing::FakeClock clock;
  testing::FakeAuditLog ledger{clock};  // the database both gateways share
  Gateway a(addr, prefix, ledger, clock), b(addr, prefix, ledger, clock);

  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = StrCat("req-", i);
    ASSERT_TRUE(a.engine->SubmitRequest({.RequestID = id,
                                         .DeviceID = "device-1",
                                         .ServerID = "srv-1",
                                         .TargetHost = "db.example.com",
                                         .Principal = "root",
                                         .SourceIP = "10.0.0.7"}));
    ASSERT_TRUE(a.engine->StoreEphemeralKey(id, EngineWorld::EphemeralKey()));
    // The request went in through a, but its first approval goes through b, so b has to find it in
    // Redis. Each request is then one signature short of the two its rule names.
    ASSERT_TRUE(b.engine->ProcessApproval(id, Approve("signer-a", 1, clock)));
  }

  // Each thread writes only its own vector, so the results need no lock.
  std::vector<Status> from_a(kRequests, Ok()), from_b(kRequests, Ok());
  std::barrier start(2);
  auto race = [&](Gateway& g, std::vector<Status>& out) {
    for (int i = 0; i < kRequests; ++i) {
      // The barrier is met once per request, not once per thread, so both gateways contest the
      // same id in every round. Both loops must run the same number of rounds, or one thread would
      // wait forever.
      start.arrive_and_wait();
      out[i] = g.engine->ProcessApproval(StrCat("req-", i), Approve("signer-b", 2, clock));
    }
  };
  std::thread ta([&] { race(a, from_a); });
  std::thread tb([&] { race(b, from_b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.engine->WaitIdle(Duration::Seconds(30)));
  ASSERT_TRUE(b.engine->WaitIdle(Duration::Seconds(30)));

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(from_a[i].ok(), from_b[i].ok()) << "exactly one gateway takes the final approval";
    // If both calls succeeded, this picks an ok status, and the check below keeps `error()` from
    // being called on it.
    const Status& lost = from_a[i].ok() ? from_b[i] : from_a[i];
    if (!lost.ok()) {
      EXPECT_EQ(lost.error().message(), "request is not pending (status: approved)");
    }
    auto req = *a.store->GetRequest(StrCat("req-", i));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Status, "approved");
    EXPECT_EQ(req->Signatures.size(), 2u) << "no second proof";
    EXPECT_TRUE(*b.store->HasCert(StrCat("req-", i)));
  }
  // Either gateway may win a given request, so only the sum is fixed: 20 requests, 20 signings,
  // however they are split.
  EXPECT_EQ(a.ca.Requests().size() + b.ca.Requests().size(), static_cast<size_t>(kRequests)) << "one signing each";
  std::vector<int> approvals(kRequests);
  for (const auto& e : ledger.Entries()) {
    ASSERT_EQ(e.ResourceType, "approval");
    // Dropping the four characters of "req-" leaves the index: "req-17" counts towards
    // `approvals[17]`.
    approvals[std::stoi(e.ResourceID.substr(4))]++;
  }
  // The two entries are signer-a's approval and the winning signer-b one; an entry from the losing
  // call would make three.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(approvals[i], 2) << "one entry per decision, request " << i;
}

}  // namespace
}  // namespace kovrin::orchestrator
