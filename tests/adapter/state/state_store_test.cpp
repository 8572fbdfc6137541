// The StateStore contract, run against the in-memory store and the Redis
// store. Where the two differ by design (shared records against private
// copies, a failed change kept or dropped) the backend says which it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "json/writer.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::state {
namespace {

using core::access::ApprovalRequest;
using core::access::ApprovalSignature;
using core::access::ConditionAccessRule;
using base::AsText;
using base::ToBytes;
using port::RequestPtr;
using port::StateStore;
using testing::FakeClock;

// ---- backends

class MemBackend {
 public:
  static constexpr bool kShared = false;  // live records handed out
  static constexpr bool kKeepsFailedChange = true;
  void SetUp() { store_ = NewMemStore(); }
  StateStore& A() { return *store_; }
  // A single gateway has one store; "the other gateway" is the same one.
  StateStore& B() { return *store_; }

 private:
  std::unique_ptr<StateStore> store_;
};

class RedisBackend {
 public:
  static constexpr bool kShared = true;  // private copies handed out
  static constexpr bool kKeepsFailedChange = false;
  void SetUp() {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    redis::Options o;
    o.Addr = addr;
    const std::string prefix = testing::UniqueRedisPrefix();
    // Two gateways: each its own client and store, one server, one prefix.
    a_ = NewRedisStore(std::make_shared<redis::Client>(o), prefix);
    b_ = NewRedisStore(std::make_shared<redis::Client>(o), prefix);
  }
  StateStore& A() { return *a_; }
  StateStore& B() { return *b_; }

 private:
  std::unique_ptr<StateStore> a_, b_;
};

std::shared_ptr<const ConditionAccessRule> TwoStepRule() {
  auto rule = std::make_shared<ConditionAccessRule>();
  rule->ID = "rule-1";
  rule->Name = "prod ssh";
  rule->DeviceIDs = {"*"};
  rule->ServerID = "srv-1";
  rule->Principal = "root";
  rule->ApprovalChain = {{1, "signer-a", "Alice"}, {2, "signer-b", "Bob"}};
  rule->TTLSeconds = 3600;
  return rule;
}

ApprovalSignature Approve(std::string approver, int step, const FakeClock& clock) {
  ApprovalSignature s;
  s.ApproverKeyID = std::move(approver);
  s.Signature = ToBytes(std::string("sig\0\xff", 5));
  s.Tier = step;
  s.Decision = "approve";
  s.Timestamp = clock.Now().In(7200);
  s.SigVersion = "2";
  return s;
}

template <class Backend>
class StateStoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_.SetUp(); }

  RequestPtr NewRequest(std::string id) {
    auto req = std::make_shared<ApprovalRequest>(
        core::access::NewApprovalRequest(std::move(id), "device-1", "db.example.com", "root", TwoStepRule(), clock_));
    req->SourceIP = "10.1.2.3";
    return req;
  }
  static std::string JSON(const ApprovalRequest& r) { return json::Encode(r); }

  StateStore& A() { return backend_.A(); }
  StateStore& B() { return backend_.B(); }

  Backend backend_;
  FakeClock clock_{Time::FromUnix(1767225600, 123456789).In(3600)};
};

using Backends = ::testing::Types<MemBackend, RedisBackend>;
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemBackend> ? "Memory" : "Redis";
  }
};
TYPED_TEST_SUITE(StateStoreContractTest, Backends, BackendNames);

TYPED_TEST(StateStoreContractTest, RequestsArePutReadListedAndDeleted) {
  auto req = this->NewRequest("req-1");
  ASSERT_TRUE(req->AddSignature(Approve("signer-a", 1, this->clock_), this->clock_));
  ASSERT_TRUE(this->A().PutRequest("req-1", req));
  ASSERT_TRUE(this->A().PutRequest("req-2", this->NewRequest("req-2")));

  auto got = this->B().GetRequest("req-1");
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(this->JSON(**got), this->JSON(*req));  // every field, times with their offsets
  EXPECT_EQ((*got)->Rule->ApprovalChain.size(), 2u);

  auto missing = this->B().GetRequest("req-none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);

  auto list = this->B().ListRequests();
  ASSERT_TRUE(list);
  std::set<std::string> ids;
  for (const auto& r : *list) ids.insert(r->RequestID);
  EXPECT_EQ(ids, (std::set<std::string>{"req-1", "req-2"}));

  // Replacing keeps one entry per id.
  auto replacement = this->NewRequest("req-1");
  replacement->TargetUser = "deploy";
  ASSERT_TRUE(this->A().PutRequest("req-1", replacement));
  EXPECT_EQ((*this->B().GetRequest("req-1"))->TargetUser, "deploy");
  EXPECT_EQ(this->B().ListRequests()->size(), 2u);

  ASSERT_TRUE(this->A().DeleteRequest("req-1"));
  ASSERT_TRUE(this->A().DeleteRequest("req-1"));  // deleting twice is no error
  EXPECT_EQ(*this->B().GetRequest("req-1"), nullptr);
  ASSERT_EQ(this->B().ListRequests()->size(), 1u);
  EXPECT_EQ((*this->B().ListRequests())[0]->RequestID, "req-2");
}

TYPED_TEST(StateStoreContractTest, HandedOutRecordsAreLiveOnlyInMemory) {
  auto req = this->NewRequest("req-1");
  ASSERT_TRUE(this->A().PutRequest("req-1", req));
  RequestPtr got = *this->A().GetRequest("req-1");
  got->DeniedReason = "changed outside UpdateRequest";
  RequestPtr again = *this->A().GetRequest("req-1");
  if constexpr (TypeParam::kShared) {
    EXPECT_NE(got.get(), req.get());
    EXPECT_EQ(again->DeniedReason, "");
  } else {
    EXPECT_EQ(got.get(), req.get());
    EXPECT_EQ(again.get(), req.get());
    EXPECT_EQ((*this->A().ListRequests())[0].get(), req.get());
  }
}

TYPED_TEST(StateStoreContractTest, UpdateOfAnUnknownIdNeverRunsTheChange) {
  int runs = 0;
  auto r = this->A().UpdateRequest("never-stored", [&](ApprovalRequest&) {
    ++runs;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRequestNotFound()));
  EXPECT_TRUE(r.error().Wrap("process approval").Is(ErrRequestNotFound()));
  EXPECT_EQ(r.error().message(), "request not found");
  EXPECT_EQ(runs, 0);
}

TYPED_TEST(StateStoreContractTest, UpdateStoresAndReturnsTheChangedRequest) {
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  bool approved = true;
  auto updated = this->A().UpdateRequest("req-1", [&](ApprovalRequest& r) {
    if (auto st = r.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_); !st) return st;
    approved = r.AdvanceIfReady(this->clock_);
    return Ok();
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_FALSE(approved);
  EXPECT_EQ((*updated)->CurrentStep, 2);
  ASSERT_EQ((*updated)->Signatures.size(), 1u);

  // The other gateway sees the change.
  RequestPtr seen = *this->B().GetRequest("req-1");
  EXPECT_EQ(this->JSON(*seen), this->JSON(**updated));
  EXPECT_EQ(seen->ChainProgress()[0].State, "approved");
  EXPECT_EQ(seen->ChainProgress()[1].State, "waiting");
}

TYPED_TEST(StateStoreContractTest, FailedChangeIsReturnedUnchanged) {
  static const Error kRefused = Error::Sentinel("refused by the change");
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  auto r = this->A().UpdateRequest("req-1", [](ApprovalRequest& req) {
    req.DeniedReason = "half done";
    return Status(kRefused);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRefused));
  EXPECT_EQ(r.error().message(), "refused by the change");
  RequestPtr stored = *this->B().GetRequest("req-1");
  EXPECT_EQ(stored->DeniedReason, TypeParam::kKeepsFailedChange ? "half done" : "");
}

TYPED_TEST(StateStoreContractTest, ExpiryAndStepTimeoutsSurviveStorage) {
  ASSERT_TRUE(this->A().PutRequest("late", this->NewRequest("late")));
  ASSERT_TRUE(this->A().PutRequest("slow", this->NewRequest("slow")));
  // Two steps: the request expires after 60 minutes, a step times out after 30.
  this->clock_.Advance(Duration::Minutes(30) + Duration::Nanoseconds(1));

  auto list = this->B().ListRequests();
  ASSERT_TRUE(list);
  for (const auto& r : *list) EXPECT_TRUE(r->HasTimedOut(this->clock_.Now())) << r->RequestID;
  auto denied = this->B().UpdateRequest("slow", [&](ApprovalRequest& r) {
    auto st = r.DenyOnTimeout("no response from the approver", this->clock_);
    return st ? Ok() : Status(st.error());
  });
  ASSERT_TRUE(denied) << denied.error().message();
  RequestPtr slow = *this->A().GetRequest("slow");
  EXPECT_EQ(slow->Status, "denied");
  EXPECT_EQ(slow->DeniedReason, "no approval at step 1 within 30m0s — no response from the approver");
  ASSERT_TRUE(slow->CompletedAt.has_value());
  EXPECT_TRUE(slow->CompletedAt->Equal(this->clock_.Now()));

  // A signature after the overall expiry: the change fails with "request has
  // expired"; only the in-memory store keeps the expired status it set.
  this->clock_.Advance(Duration::Minutes(30));
  auto late = this->A().UpdateRequest("late", [&](ApprovalRequest& r) {
    return r.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "request has expired");
  RequestPtr stored = *this->B().GetRequest("late");
  EXPECT_EQ(stored->Status, TypeParam::kKeepsFailedChange ? "expired" : "pending");
  EXPECT_TRUE(stored->Signatures.empty());
}

TYPED_TEST(StateStoreContractTest, EphemeralKeys) {
  const Bytes key = ToBytes(std::string("\x00\x01 key \r\n\xff", 10));
  auto none = this->A().GetEphemeralKey("req-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", key));
  auto got = this->B().GetEphemeralKey("req-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, key);

  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", ToBytes("other")));
  EXPECT_EQ(**this->B().GetEphemeralKey("req-1"), ToBytes("other"));
  ASSERT_TRUE(this->B().DeleteEphemeralKey("req-1"));
  ASSERT_TRUE(this->B().DeleteEphemeralKey("req-1"));
  EXPECT_FALSE(this->A().GetEphemeralKey("req-1")->has_value());
}

TYPED_TEST(StateStoreContractTest, CertificatesAndTheirPickedUpMark) {
  const Bytes cert = ToBytes("ssh-ed25519-cert-v01@openssh.com AAAA\n");
  auto none = this->A().GetCert("req-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(this->A().PickedUpIDs()->empty()) << "a miss must not mark";

  ASSERT_TRUE(this->A().PutCert("req-1", cert));
  ASSERT_TRUE(this->A().PutCert("req-2", cert));
  EXPECT_TRUE(this->B().PickedUpIDs()->empty()) << "storing is not fetching";
  for (int i = 0; i < 2; ++i) {
    auto got = this->B().GetCert("req-1");
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, cert);
  }
  EXPECT_EQ(*this->A().PickedUpIDs(), std::vector<std::string>{"req-1"});

  // The request's removal leaves its key and certificate.
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", ToBytes("k")));
  ASSERT_TRUE(this->A().DeleteRequest("req-1"));
  EXPECT_TRUE(this->B().GetCert("req-1")->has_value());
  EXPECT_TRUE(this->B().GetEphemeralKey("req-1")->has_value());

  ASSERT_TRUE(this->B().DeleteCert("req-1"));
  EXPECT_TRUE(this->A().PickedUpIDs()->empty());
  EXPECT_FALSE(this->A().GetCert("req-1")->has_value());
  EXPECT_TRUE(this->A().GetCert("req-2")->has_value());
}

// Many writers on one request, half through each gateway's store: every
// update that reports success is in the final record exactly once.
TYPED_TEST(StateStoreContractTest, RacingUpdatesLoseNothing) {
  ASSERT_TRUE(this->A().PutRequest("hot", this->NewRequest("hot")));
  constexpr int kThreads = 8, kUpdates = 15;
  std::mutex mu;
  std::set<std::string> succeeded;
  std::vector<std::string> unexpected;
  std::atomic<int> conflicts = 0;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StateStore& store = t % 2 == 0 ? this->A() : this->B();
      for (int i = 0; i < kUpdates; ++i) {
        const std::string id = StrCat("t", t, "-", i);
        auto r = store.UpdateRequest("hot", [&](ApprovalRequest& req) {
          return req.AddSignature(Approve(id, 1, this->clock_), this->clock_);
        });
        std::lock_guard lock(mu);
        if (r) {
          succeeded.insert(id);
        } else if (r.error().message() == "update request hot: too many write conflicts") {
          ++conflicts;
        } else {
          unexpected.push_back(r.error().message());
        }
      }
    });
  }
  // Readers beside the writers: in memory they share the live record.
  std::thread reader([&] {
    while (!done) {
      auto r = this->B().GetRequest("hot");
      if (r && *r) (void)(*r)->ChainProgress();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  RequestPtr final_req = *this->A().GetRequest("hot");
  std::multiset<std::string> stored;
  for (const auto& s : final_req->Signatures) stored.insert(s.ApproverKeyID);
  EXPECT_EQ(stored, std::multiset<std::string>(succeeded.begin(), succeeded.end()));
  EXPECT_EQ(static_cast<int>(succeeded.size()) + conflicts, kThreads * kUpdates);
  if constexpr (!TypeParam::kShared) {
    EXPECT_EQ(conflicts, 0);
  }
  // Bounded retries may give up under this much contention, but rarely.
  EXPECT_LT(conflicts, kThreads * kUpdates / 10);
}

}  // namespace
}  // namespace kovrin::adapter::state
