// The StateStore contract, run against the in-memory store and the Redis
// store, with one expectation for both.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <mutex>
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
using core::access::RulePtr;
using base::AsText;
using base::ToBytes;
using port::RequestPtr;
using port::StateStore;
using testing::FakeClock;

// ---- backends

class MemBackend {
 public:
  // A and B dereference store_, so SetUp has to run before either is called.
  void SetUp() { store_ = NewMemStore(); }
  StateStore& A() { return *store_; }
  // A single gateway has one store; "the other gateway" is the same one.
  StateStore& B() { return *store_; }

 private:
  std::unique_ptr<StateStore> store_;
};

// Runs the contract across two gateways, so what a test writes through A and reads through B must
// have passed through the server and not through memory the two stores share.
class RedisBackend {
 public:
  void SetUp() {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    redis::Options o;
    o.Addr = addr;
    // A new prefix for each SetUp starts every test with an empty store, which the tests on list
    // sizes and picked-up ids count on.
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

// Builds a rule with the given number of steps, numbered from 1: Chain(3) has signer-1, signer-2
// and signer-3. The steps must count from 1 because a new request starts waiting at step 1.
RulePtr Chain(int steps) {
  auto rule = std::make_shared<ConditionAccessRule>();
  rule->ID = "rule-chain";
  rule->DeviceIDs = {"*"};
  rule->ServerID = "srv-1";
  rule->Principal = "root";
  for (int i = 1; i <= steps; ++i) rule->ApprovalChain.push_back({i, StrCat("signer-", i), ""});
  return rule;
}

// What every snapshot of a request must satisfy, whenever it was taken.
void ExpectConsistent(const ApprovalRequest& snap) {
  const int steps = static_cast<int>(snap.Rule->ApprovalChain.size());
  // The completion time is set exactly when the status is terminal. A snapshot with only one of
  // the two would show a half-applied change.
  EXPECT_EQ(core::access::IsTerminalStatus(snap.Status), snap.CompletedAt.has_value()) << snap.Status;
  if (snap.Status == "approved") {
    // An approved request stands one past its last step: with 24 steps CurrentStep is 25.
    EXPECT_EQ(snap.CurrentStep, steps + 1);
  }
  if (snap.Status == "pending") {
    // A pending request waits on a step that exists, from 1 up to the chain's length. A denied one
    // has no step check here, since it can end at different steps.
    EXPECT_GE(snap.CurrentStep, 1);
    EXPECT_LE(snap.CurrentStep, steps);
  }
}

// Two steps let one approval move the request on without finishing it, so the tests can see a
// request that is partly approved and still pending.
RulePtr TwoStepRule() {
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

// Makes an approval for the given step. The step goes into Tier, and the approver name need not
// appear in the rule, which the racing tests use to give each signature a name they can trace.
ApprovalSignature Approve(std::string approver, int step, const FakeClock& clock) {
  ApprovalSignature s;
  s.ApproverKeyID = std::move(approver);
  // The length 5 keeps the NUL in the middle. With the 0xff byte after it, the signature survives
  // only if the JSON encoding handles arbitrary bytes.
  s.Signature = ToBytes(std::string("sig\0\xff", 5));
  s.Tier = step;
  s.Decision = "approve";
  // The offset of 7200 seconds differs from the fixture clock's 3600, so a store that normalised
  // time zones would change the JSON and be noticed.
  s.Timestamp = clock.Now().In(7200);
  s.SigVersion = "2";
  return s;
}

// Each test body is compiled once per backend. The fixture is a template base class there, which
// is why the tests must write this-> before its members.
template <class Backend>
class StateStoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_.SetUp(); }

  // The request is created at the fixture clock's time, so its expiry and step time-outs move only
  // when a test advances clock_.
  ApprovalRequest NewRequest(std::string id, RulePtr rule = TwoStepRule()) {
    ApprovalRequest req =
        core::access::NewApprovalRequest(std::move(id), "device-1", "db.example.com", "root", std::move(rule), clock_);
    req.SourceIP = "10.1.2.3";
    return req;
  }
  static std::string JSON(const ApprovalRequest& r) { return json::Encode(r); }
  // Reads through gateway B, so it shows what the other gateway would find. Errors and absence
  // come back as plain text, which lets a failed comparison print its cause instead of crashing on
  // a null pointer.
  std::string StoredJSON(std::string_view id) {
    auto got = this->B().GetRequest(id);
    if (!got) return "error: " + got.error().message();
    return *got ? JSON(**got) : "absent";
  }

  StateStore& A() { return backend_.A(); }
  StateStore& B() { return backend_.B(); }

  Backend backend_;
  // The nanoseconds are not zero and the offset is not UTC, so lost precision or a lost offset
  // makes the stored JSON differ. The threaded tests read this clock from many threads and never
  // advance it.
  FakeClock clock_{Time::FromUnix(1767225600, 123456789).In(3600)};
};

using Backends = ::testing::Types<MemBackend, RedisBackend>;
// Gives the test suites readable names in place of type indexes.
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Whatever is not MemBackend is named Redis, so a third backend needs a case of its own here.
    return std::is_same_v<T, MemBackend> ? "Memory" : "Redis";
  }
};
TYPED_TEST_SUITE(StateStoreContractTest, Backends, BackendNames);

TYPED_TEST(StateStoreContractTest, RequestsArePutReadListedAndDeleted) {
  ApprovalRequest req = this->NewRequest("req-1");
  // The signature is added before storing, so the JSON comparison below covers a nested record
  // with binary data and times as well as plain fields.
  ASSERT_TRUE(req.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_));
  ASSERT_TRUE(this->A().PutRequest("req-1", req));
  ASSERT_TRUE(this->A().PutRequest("req-2", this->NewRequest("req-2")));

  auto got = this->B().GetRequest("req-1");
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(this->JSON(**got), this->JSON(req));  // every field, times with their offsets
  EXPECT_EQ((*got)->Rule->ApprovalChain.size(), 2u);

  auto missing = this->B().GetRequest("req-none");
  ASSERT_TRUE(missing);
  // A missing request is a success that holds a null pointer, so callers have to check both the
  // result and the pointer.
  EXPECT_EQ(*missing, nullptr);

  auto list = this->B().ListRequests();
  ASSERT_TRUE(list);
  std::set<std::string> ids;
  // The ids are collected in a set because the contract promises no listing order.
  for (const auto& r : *list) ids.insert(r->RequestID);
  EXPECT_EQ(ids, (std::set<std::string>{"req-1", "req-2"}));

  // Replacing keeps one entry per id.
  ApprovalRequest replacement = this->NewRequest("req-1");
  replacement.TargetUser = "deploy";
  ASSERT_TRUE(this->A().PutRequest("req-1", replacement));
  EXPECT_EQ((*this->B().GetRequest("req-1"))->TargetUser, "deploy");
  // Still 2 after three puts: the second put of req-1 replaced its entry and did not list the id
  // twice.
  EXPECT_EQ(this->B().ListRequests()->size(), 2u);

  ASSERT_TRUE(this->A().DeleteRequest("req-1"));
  ASSERT_TRUE(this->A().DeleteRequest("req-1"));  // deleting twice is no error
  EXPECT_EQ(*this->B().GetRequest("req-1"), nullptr);
  ASSERT_EQ(this->B().ListRequests()->size(), 1u);
  EXPECT_EQ((*this->B().ListRequests())[0]->RequestID, "req-2");
}

// A snapshot keeps the values it was taken with through updates,
// replacement and removal; the next read sees the change.
TYPED_TEST(StateStoreContractTest, SnapshotsNeverChange) {
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  // The snapshot comes from A, the same store that is changed below. For the in-memory store this
  // is the hard case, since an update made in place would alter the object held here.
  RequestPtr before = *this->A().GetRequest("req-1");
  auto listed = this->A().ListRequests();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Saved as text now, because comparing the snapshot later with itself would not show a change.
  const std::string json_before = this->JSON(*before);
  EXPECT_EQ(this->JSON(*(*listed)[0]), json_before);

  auto updated = this->A().UpdateRequest("req-1", [&](ApprovalRequest& r) {
    return r.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_);
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(this->JSON(*before), json_before);
  EXPECT_EQ(this->JSON(*(*listed)[0]), json_before);
  EXPECT_TRUE(before->Signatures.empty());
  // The pointer an update returns must describe what was stored, so a caller can use it without
  // reading again.
  EXPECT_EQ(this->StoredJSON("req-1"), this->JSON(**updated));
  EXPECT_EQ((*this->A().GetRequest("req-1"))->Signatures.size(), 1u);

  // Holds the updated version while its record is replaced and then deleted, so the snapshot has
  // to own its data beyond the life of the entry.
  RequestPtr after_update = *updated;
  const std::string json_updated = this->JSON(*after_update);
  ApprovalRequest replacement = this->NewRequest("req-1");
  replacement.TargetUser = "deploy";
  ASSERT_TRUE(this->A().PutRequest("req-1", replacement));
  ASSERT_TRUE(this->A().DeleteRequest("req-1"));
  EXPECT_EQ(this->JSON(*after_update), json_updated);
  EXPECT_EQ(this->JSON(*before), json_before);
  EXPECT_EQ(this->StoredJSON("req-1"), "absent");
}

TYPED_TEST(StateStoreContractTest, UpdateOfAnUnknownIdNeverRunsTheChange) {
  int runs = 0;
  auto r = this->A().UpdateRequest("never-stored", [&](ApprovalRequest&) {
    ++runs;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRequestNotFound()));
  // Adding context to the error keeps its identity, so callers higher up can still test for a
  // missing request.
  EXPECT_TRUE(r.error().Wrap("process approval").Is(ErrRequestNotFound()));
  // The message carries no operation prefix or id, unlike the conflict message.
  EXPECT_EQ(r.error().message(), "request not found");
  EXPECT_EQ(runs, 0);
}

TYPED_TEST(StateStoreContractTest, UpdateStoresAndReturnsTheChangedRequest) {
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  // Starts as true so that the false expected below proves the change ran and AdvanceIfReady
  // returned false.
  bool approved = true;
  auto updated = this->A().UpdateRequest("req-1", [&](ApprovalRequest& r) {
    if (auto st = r.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_); !st) return st;
    // One signature completes step 1 of 2: the request moves to step 2, and the return value stays
    // false because it is not yet approved as a whole.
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
  // ChainProgress is indexed from 0, so entry 0 is step 1, now approved, and entry 1 is step 2,
  // whose turn it is.
  EXPECT_EQ(seen->ChainProgress()[0].State, "approved");
  EXPECT_EQ(seen->ChainProgress()[1].State, "waiting");
}

// A change that gets half-way (a signature added, the step advanced, a
// field set) and then fails leaves nothing behind, and the next change starts
// from the stored request.
TYPED_TEST(StateStoreContractTest, ChangeThatFailsHalfWayLeavesNothingBehind) {
  static const Error kRefused = Error::Sentinel("refused by the change");
  ASSERT_TRUE(this->A().PutRequest("req-1", this->NewRequest("req-1")));
  const std::string stored = this->StoredJSON("req-1");
  int runs = 0;
  auto r = this->A().UpdateRequest("req-1", [&](ApprovalRequest& req) {
    ++runs;
    if (auto st = req.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_); !st) return st;
    // False does not mean that nothing happened: the copy has moved to step 2, as the next line
    // checks, and that move must be lost with the failure.
    EXPECT_FALSE(req.AdvanceIfReady(this->clock_));
    EXPECT_EQ(req.CurrentStep, 2);
    req.DeniedReason = "half done";
    return Status(kRefused);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRefused));
  // The store hands the change's own error back without adding to its text.
  EXPECT_EQ(r.error().message(), "refused by the change");
  // A change that fails is not run again; only a write conflict leads to a retry.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(this->StoredJSON("req-1"), stored);

  auto next = this->B().UpdateRequest("req-1", [](ApprovalRequest& req) {
    EXPECT_EQ(req.CurrentStep, 1);
    EXPECT_TRUE(req.Signatures.empty());
    EXPECT_EQ(req.DeniedReason, "");
    return Ok();
  });
  ASSERT_TRUE(next) << next.error().message();
  // A change that does nothing leaves the record the same to the byte, so the store adds no update
  // time or counter to it.
  EXPECT_EQ(this->JSON(**next), stored);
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
    // DenyOnTimeout returns a result type of its own, so its outcome is converted to the plain
    // status that a change has to return.
    return st ? Ok() : Status(st.error());
  });
  ASSERT_TRUE(denied) << denied.error().message();
  RequestPtr slow = *this->A().GetRequest("slow");
  EXPECT_EQ(slow->Status, "denied");
  EXPECT_EQ(slow->DeniedReason, "no approval at step 1 within 30m0s — no response from the approver");
  ASSERT_TRUE(slow->CompletedAt.has_value());
  // Compares the instant and not the written form, so a different offset would not matter here.
  EXPECT_TRUE(slow->CompletedAt->Equal(this->clock_.Now()));

  // A signature after the overall expiry: the change fails with "request has
  // expired", and the expired status AddSignature set on its copy goes with
  // the failed change.
  this->clock_.Advance(Duration::Minutes(30));
  const std::string before = this->StoredJSON("late");
  auto late = this->A().UpdateRequest("late", [&](ApprovalRequest& r) {
    return r.AddSignature(Approve("signer-a", 1, this->clock_), this->clock_);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "request has expired");
  EXPECT_EQ(this->StoredJSON("late"), before);
  RequestPtr stored = *this->B().GetRequest("late");
  // The record stays pending although its time is over: the store does not expire requests by
  // itself, and a status change is kept only through an update that succeeds.
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_FALSE(stored->CompletedAt.has_value());
  EXPECT_TRUE(stored->Signatures.empty());
}

TYPED_TEST(StateStoreContractTest, EphemeralKeys) {
  // Ten bytes with a NUL, a control byte, blanks, a line end and 0xff. The explicit length keeps
  // the bytes after the leading NUL.
  const Bytes key = ToBytes(std::string("\x00\x01 key \r\n\xff", 10));
  auto none = this->A().GetEphemeralKey("req-1");
  ASSERT_TRUE(none);
  // Absence is a success with an empty optional, so a result that tests true does not yet mean
  // there is a key.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", key));
  auto got = this->B().GetEphemeralKey("req-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, key);

  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", ToBytes("other")));
  EXPECT_EQ(**this->B().GetEphemeralKey("req-1"), ToBytes("other"));
  ASSERT_TRUE(this->B().DeleteEphemeralKey("req-1"));
  // The second delete finds nothing and must still succeed, so cleaning up can be repeated.
  ASSERT_TRUE(this->B().DeleteEphemeralKey("req-1"));
  EXPECT_FALSE(this->A().GetEphemeralKey("req-1")->has_value());
}

TYPED_TEST(StateStoreContractTest, CertificatesAndTheirPickedUpMark) {
  const Bytes cert = ToBytes("ssh-ed25519-cert-v01@openssh.com AAAA\n");
  auto none = this->A().GetCert("req-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(this->A().PickedUpIDs()->empty()) << "a miss must not mark";

  EXPECT_FALSE(*this->A().HasCert("req-1"));
  ASSERT_TRUE(this->A().PutCert("req-1", cert));
  // req-2 is stored but not fetched before the check of the picked-up ids, so a store that marked
  // certificates when they are put would list it there.
  ASSERT_TRUE(this->A().PutCert("req-2", cert));
  EXPECT_TRUE(*this->B().HasCert("req-1"));
  EXPECT_TRUE(this->B().PickedUpIDs()->empty()) << "storing and looking are not fetching";
  // Two fetches show that reading does not use the certificate up, and that the mark, checked
  // after the loop, appears once and not per fetch.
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
  EXPECT_FALSE(*this->A().HasCert("req-1"));
  // Deleting the certificate must also clear its mark; otherwise a later certificate under the
  // same id would look fetched before anyone had read it.
  EXPECT_TRUE(this->A().PickedUpIDs()->empty());
  // This miss comes after the check of the marks; the certificate of req-2 must be unaffected by
  // deleting that of req-1.
  EXPECT_FALSE(this->A().GetCert("req-1")->has_value());
  EXPECT_TRUE(this->A().GetCert("req-2")->has_value());
}

// Many writers on one request, half through each gateway's store, and
// readers beside them: every update that reports success is in the final
// record exactly once, and a snapshot a reader holds never changes.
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
      // Even threads write through A and odd ones through B, so the in-memory store gets all eight
      // on one object and Redis gets four on each client.
      StateStore& store = t % 2 == 0 ? this->A() : this->B();
      for (int i = 0; i < kUpdates; ++i) {
        // A name such as t3-7 is unique to one update, so each signature in the final record can
        // be matched with the call that reported success.
        const std::string id = StrCat("t", t, "-", i);
        auto r = store.UpdateRequest("hot", [&](ApprovalRequest& req) {
          // The change never calls AdvanceIfReady, so the request stays on step 1 and each of
          // these approvals is for the step it waits on.
          return req.AddSignature(Approve(id, 1, this->clock_), this->clock_);
        });
        // The lock is taken after the update has returned. It guards only the bookkeeping; held
        // any earlier it would put the updates in a row and there would be no race.
        std::lock_guard lock(mu);
        if (r) {
          succeeded.insert(id);
        } else if (r.error().message() == "update request hot: too many write conflicts") {
          // Giving up is an allowed outcome, but it is counted apart because that signature must
          // then be missing from the record.
          ++conflicts;
        } else {
          unexpected.push_back(r.error().message());
        }
      }
    });
  }
  std::atomic<int> changed_snapshots = 0;
  std::thread reader([&] {
    RequestPtr held;
    std::string held_json;
    while (!done) {
      auto r = this->B().GetRequest("hot");
      if (!r || *r == nullptr) continue;
      (void)(*r)->ChainProgress();
      (void)(*r)->HasTimedOut(this->clock_.Now());
      // Encodes the older snapshot again and compares it with the text saved when it was read, so
      // a writer touching a shared object is caught.
      if (held != nullptr && this->JSON(*held) != held_json) ++changed_snapshots;
      held = *r;
      held_json = this->JSON(*held);
    }
  });
  for (auto& t : threads) t.join();
  // Set only after all writers have joined, so the reader runs beside them to the end and then
  // stops; joining it first would wait forever.
  done = true;
  reader.join();

  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(changed_snapshots, 0);
  RequestPtr final_req = *this->A().GetRequest("hot");
  // A multiset keeps duplicates, so a retry that stored its signature twice shows up as a
  // difference.
  std::multiset<std::string> stored;
  for (const auto& s : final_req->Signatures) stored.insert(s.ApproverKeyID);
  EXPECT_EQ(stored, std::multiset<std::string>(succeeded.begin(), succeeded.end()));
  // All 8 * 15 = 120 calls must be accounted for, either as stored or as given up.
  EXPECT_EQ(static_cast<int>(succeeded.size()) + conflicts, kThreads * kUpdates);
  // Bounded retries may give up under this much contention, but rarely.
  EXPECT_LT(conflicts, kThreads * kUpdates / 10);
}

// Deciders race one request through a long chain, as the engine decides: a
// signature for the step the stored request waits on, then AdvanceIfReady, in
// one change. Readers check every snapshot they see. Each successful update
// moves the request one step on, so the chain ends approved after exactly
// one signature per step, and every decider ends seeing it approved.
TYPED_TEST(StateStoreContractTest, DecidersRaceThroughTheChain) {
  constexpr int kSteps = 24, kDeciders = 6, kReaders = 2;
  ASSERT_TRUE(this->A().PutRequest("req", this->NewRequest("req", Chain(kSteps))));
  std::atomic<int> accepted = 0, saw_approved = 0, refused = 0;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kDeciders; ++t) {
    threads.emplace_back([&, t] {
      StateStore& store = t % 2 == 0 ? this->A() : this->B();
      // Every round that fails lost to another decider's step (or, shared,
      // to too many conflicts), so the rounds are bounded.
      for (int round = 0; round < 8 * kSteps; ++round) {
        bool approved = false;
        auto r = store.UpdateRequest("req", [&](ApprovalRequest& req) {
          // The signature is built inside the change from the copy's CurrentStep. Built outside, a
          // rerun after a conflict would sign for a step that someone else had already completed.
          ApprovalSignature sig = Approve(StrCat("d", t), req.CurrentStep, this->clock_);
          if (auto st = req.AddSignature(sig, this->clock_); !st) return st;
          approved = req.AdvanceIfReady(this->clock_);
          return Ok();
        });
        if (r) {
          ++accepted;
        } else if (r.error().message() != "update request req: too many write conflicts") {
          // Apart from conflicts, the only refusal a decider may meet is that the chain is already
          // approved.
          EXPECT_EQ(r.error().message(), "request is not pending (status: approved)");
          ++refused;
        }
        // Checks the stored status after approving the last step or after a failure. A failure
        // from conflicts may find the request still pending, and then the decider goes on to the
        // next round.
        if (approved || !r) {
          auto seen = store.GetRequest("req");
          if (seen && *seen && (*seen)->Status == "approved") {
            ++saw_approved;
            // Leaves the round loop, so a decider adds to saw_approved at most once.
            break;
          }
        }
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      StateStore& store = t % 2 == 0 ? this->A() : this->B();
      while (!done) {
        auto list = store.ListRequests();
        // A failed ASSERT ends only this reader's thread function, not the whole test.
        ASSERT_TRUE(list);
        for (const RequestPtr& snap : *list) {
          ExpectConsistent(*snap);
          const auto progress = snap->ChainProgress();
          const int answered = static_cast<int>(
              std::count_if(progress.begin(), progress.end(), [](const auto& s) { return s.State == "approved"; }));
          // With CurrentStep at 5, exactly four steps are approved and four signatures are
          // present. A snapshot with the signature but not yet the advance, or the other way
          // round, breaks this.
          EXPECT_EQ(answered, snap->CurrentStep - 1);
          EXPECT_EQ(static_cast<int>(snap->Signatures.size()), snap->CurrentStep - 1);
        }
      }
    });
  }
  // The deciders fill the first 6 places of the vector and are joined first, because the readers
  // loop until done is set.
  for (int t = 0; t < kDeciders; ++t) threads[static_cast<size_t>(t)].join();
  done = true;
  for (size_t t = kDeciders; t < threads.size(); ++t) threads[t].join();

  RequestPtr final_req = *this->A().GetRequest("req");
  EXPECT_EQ(final_req->Status, "approved");
  EXPECT_EQ(final_req->CurrentStep, kSteps + 1);
  // Exactly 24 updates may succeed; one more would mean that two deciders had both been told they
  // completed the same step.
  EXPECT_EQ(accepted, kSteps);
  EXPECT_EQ(static_cast<int>(final_req->Signatures.size()), kSteps);
  // The signatures must lie in chain order, with tiers 1 to 24 and none missing or repeated.
  for (int i = 0; i < kSteps; ++i) EXPECT_EQ(final_req->Signatures[static_cast<size_t>(i)].Tier, i + 1);
  EXPECT_EQ(saw_approved, kDeciders);
  for (const auto& s : final_req->ChainProgress()) EXPECT_EQ(s.State, "approved");
}

// Denials, approvals and time-outs race on fresh requests, round after round:
// exactly one operation ends each request, and it ends denied.
TYPED_TEST(StateStoreContractTest, OneDecisionEndsTheRequest) {
  // Nine threads give three of each kind by t % 3. As t % 2 picks the store, each kind works
  // through both gateways: the deniers 0, 3 and 6 use A, B and A.
  constexpr int kThreads = 9, kRounds = 40;
  for (int r = 0; r < kRounds; ++r) ASSERT_TRUE(this->A().PutRequest(StrCat("r", r), this->NewRequest(StrCat("r", r))));
  // Counts for each round the calls that reported ending the request. The vector is built at its
  // full size because atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> enders(kRounds);
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StateStore& store = t % 2 == 0 ? this->A() : this->B();
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = StrCat("r", r);
        // All nine threads wait here before each round, so they start together on a request that
        // none of them has touched yet.
        round.arrive_and_wait();
        // Each thread tries three times, so 27 updates hit each request, and the later ones also
        // test that an ended request refuses another decision.
        for (int i = 0; i < 3; ++i) {
          switch (t % 3) {
            case 0: {
              auto deny = Approve(StrCat("t", t), 1, this->clock_);
              deny.Decision = "deny";
              if (store.UpdateRequest(id, [&](ApprovalRequest& req) { return req.AddSignature(deny, this->clock_); })) {
                ++enders[static_cast<size_t>(r)];
              }
              break;
            }
            case 1:
              (void)store.UpdateRequest(id, [&](ApprovalRequest& req) {
                // An approval can move the request to step 2 but is not counted as ending it, so
                // its result is dropped; it is here to change the record under the other two
                // kinds.
                if (auto st = req.AddSignature(Approve(StrCat("t", t), 1, this->clock_), this->clock_); !st) return st;
                (void)req.AdvanceIfReady(this->clock_);
                return Ok();
              });
              break;
            default:
              if (store.UpdateRequest(id, [&](ApprovalRequest& req) {
                    // Competes with the signed denials for the same end, and counts only if its
                    // own update was the one stored.
                    auto st = req.DenyOnTimeout("no response from the approver", this->clock_);
                    return st ? Ok() : Status(st.error());
                  })) {
                ++enders[static_cast<size_t>(r)];
              }
              break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < kRounds; ++r) {
    RequestPtr req = *this->B().GetRequest(StrCat("r", r));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Status, "denied") << "round " << r;
    // A count of 2 would mean that two callers were both told they had decided the request, and 0
    // that it was ended without anyone being told.
    EXPECT_EQ(enders[static_cast<size_t>(r)], 1) << "round " << r;
    ExpectConsistent(*req);
  }
}


// The CA router's one read: the same as the three reads it stands for, as
// each part comes and goes.
TYPED_TEST(StateStoreContractTest, SigningStateIsTheRequestItsKeyAndTheCertMark) {
  auto none = this->B().GetSigningState("req-1");
  // An unknown id is a success with all three parts empty, not the not-found error that an update
  // gives.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->request, nullptr);
  EXPECT_FALSE(none->ephemeral_key);
  EXPECT_FALSE(none->has_cert);

  ApprovalRequest req = this->NewRequest("req-1");
  ASSERT_TRUE(this->A().PutRequest("req-1", req));
  const Bytes key = ToBytes(std::string("key\0\x01", 5));
  ASSERT_TRUE(this->A().PutEphemeralKey("req-1", key));
  auto some = this->B().GetSigningState("req-1");
  ASSERT_TRUE(some);
  ASSERT_NE(some->request, nullptr);
  EXPECT_EQ(this->JSON(*some->request), this->JSON(req));
  // Compares the optional with plain bytes, so an empty optional fails here too. The key holds a
  // NUL, so the combined read must keep binary data whole.
  EXPECT_EQ(some->ephemeral_key, key);
  EXPECT_FALSE(some->has_cert);

  ASSERT_TRUE(this->A().PutCert("req-1", ToBytes("cert")));
  ASSERT_TRUE(this->A().DeleteRequest("req-1"));
  auto signed_ = this->B().GetSigningState("req-1");
  ASSERT_TRUE(signed_);
  EXPECT_EQ(signed_->request, nullptr);
  // The mark is reported although the request is gone, so each part is read on its own and a null
  // request does not cut the answer short.
  EXPECT_TRUE(signed_->has_cert);
  // Read without marking the certificate fetched.
  EXPECT_TRUE(this->B().PickedUpIDs()->empty());
}

}  // namespace
}  // namespace kovrin::adapter::state
