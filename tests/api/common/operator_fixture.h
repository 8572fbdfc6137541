// The operator views and analytics in process: the API fixture with an
// in-memory ledger on the fake clock, an engine stand-in holding whatever
// requests a test puts there, and a CA link whose state a test sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/access/approval_request.h"
#include "core/access/rule.h"
#include "api/common/family_fixture.h"
#include "port/ca_link.h"
#include "port/relay_status.h"
#include "support/empty_approvals.h"
#include "support/fake_audit_log.h"

namespace kovrin::api::testing_families {

// The engine as the views read it: requests and views put there by the test.
class StubApprovals final : public kovrin::testing::EmptyApprovals {
 public:
  // The id is copied first because r is moved from at the end. A Put without a view replaces the
  // request but leaves a view stored earlier under that id; call Forget first to drop both.
  void Put(core::access::ApprovalRequest r, std::optional<port::ApprovalRequestView> view = std::nullopt) {
    std::lock_guard lock(mu_);
    const std::string id = r.RequestID;
    if (view) views_[id] = *view;
    requests_[id] = std::make_shared<const core::access::ApprovalRequest>(std::move(r));
  }
  void Forget(const std::string& id) {
    std::lock_guard lock(mu_);
    requests_.erase(id);
    views_.erase(id);
  }

  core::access::RuleList Rules() const override {
    std::lock_guard lock(mu_);
    return rules_;
  }
  void AddRule(core::access::RulePtr rule) override {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
  }
  // Adds the rule without comparing it with those present and reports true. It must not take mu_
  // itself: AddRule does, and the mutex is not recursive.
  bool AddRuleIfAbsent(core::access::RulePtr rule) override {
    AddRule(std::move(rule));
    return true;
  }
  // Requests get in through Put only. ProcessApproval reports success and changes nothing, so a
  // test that needs another status puts the request again.
  Result<port::RequestPtr> SubmitRequest(const port::Approvals::Submission&) override {
    return Error("not served here");
  }
  Status ProcessApproval(std::string_view, const core::access::ApprovalSignature&) override { return Ok(); }
  // An unknown id is a success holding a null pointer, not an error. Misses count as lookups too,
  // so the counter shows how often a view asked and not how often it found something.
  Result<port::RequestPtr> GetRequest(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++lookups_;
    auto it = requests_.find(std::string(id));
    return it == requests_.end() ? nullptr : it->second;
  }
  // Counts on each call the requests that are not complete: with three held and one of them
  // complete it gives 2.
  Result<int64_t> PendingCount() override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& [id, r] : requests_) n += r->IsComplete() ? 0 : 1;
    return n;
  }
  // There are two levels of result: the call succeeds either way, and the inner optional is empty
  // for an unknown id or a request put without a view.
  Result<std::optional<port::ApprovalRequestView>> RequestView(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(id));
    if (it == views_.end()) return std::optional<port::ApprovalRequestView>();
    return std::optional<port::ApprovalRequestView>(it->second);
  }
  int64_t lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, port::RequestPtr> requests_;
  std::map<std::string, port::ApprovalRequestView> views_;
  core::access::RuleList rules_;
  int64_t lookups_ = 0;
};

// `connected` is atomic and can be switched while requests run; `token` is a plain string and must
// be set before they start.
class StubCALink final : public port::CALink {
 public:
  port::CAStatusView CAStatus() const override { return {}; }
  bool IsConnected() const override { return connected.load(); }
  std::string Token() const override { return token; }
  std::atomic<bool> connected{false};
  std::string token = "ca-token-7f3c9a";
};

// A ledger whose chain check blocks until released and counts its walks; the
// rest is the in-memory ledger.
class GatedLedger final : public port::AuditLog {
 public:
  // Holds a reference, so the inner ledger must outlive this one.
  explicit GatedLedger(port::AuditLog& inner) : inner_(inner) {}
  Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams& p) override { return inner_.Append(p); }
  Result<int64_t> Count() override { return inner_.Count(); }
  Result<int64_t> CountByResourceType(std::string_view t) override { return inner_.CountByResourceType(t); }
  Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t s) override {
    return inner_.GetBySequence(s);
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view t, int64_t n) override {
    return inner_.QueryRecentByResourceType(t, n);
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view t, Time from,
                                                                                 Time to) override {
    return inner_.QueryByResourceTypeAndTimeRange(t, from, to);
  }
  // The walk is counted before it waits, so a test can see through walks() that one is under way.
  // Waiting gives up the mutex, which lets walks() and Release run meanwhile and further walks
  // come in and wait beside it.
  Status ValidateAll() override {
    std::unique_lock lock(mu_);
    ++walks_;
    entered_.notify_all();
    open_.wait(lock, [&] { return released_; });
    return result_;
  }
  // Lets every walk, running or later, finish with `result`.
  void Release(Status result) {
    // The result and the flag are set under one lock, so a woken walk can't see the flag without
    // its result. The flag is never cleared: later walks return at once, with the result of the
    // latest Release.
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    released_ = true;
    open_.notify_all();
  }
  int walks() const {
    std::lock_guard lock(mu_);
    return walks_;
  }

 private:
  port::AuditLog& inner_;
  mutable std::mutex mu_;
  std::condition_variable entered_, open_;
  bool released_ = false;
  Status result_;
  int walks_ = 0;
};

// A hard freeze, which no operation of the API enters.
class HardFrozen final : public FreezeState {
 public:
  // The state is fixed. Unfreeze reports success but the answers stay the same, so a test can look
  // at what the API does with the state and not at a change of it.
  bool IsFrozen() const override { return true; }
  bool IsHardFrozen() const override { return true; }
  freeze::State State() const override { return freeze::State::kHardFreeze; }
  Status TriggerSoftFreeze(std::string_view, std::string_view) override {
    return Error("cannot soft freeze: already in hard freeze");
  }
  Status Unfreeze(std::string_view, std::string_view) override { return Ok(); }
};

// The push route's relay standing as the test sets it; counts refreshes.
class FakeRelayStatus final : public port::RelayStatus {
 public:
  // Only the refresh counter may change while requests run; the two strings are read without a
  // lock and must be set beforehand.
  bool CanLeave() const override { return true; }
  std::string CustomerID() const override { return "acme"; }
  std::string Detail() const override { return detail; }
  void Refresh(std::stop_token) override { ++refreshes; }
  std::string State() const override { return state; }
  std::string state, detail;
  std::atomic<int> refreshes{0};
};

class OperatorTest : public FamiliesTest {
 protected:
  // The switches and overrides are read during Build, so a test that sets them after SetUp has to
  // call Build again. The freeze override replaces the pointer that the base has already filled
  // in.
  void extra_deps(Deps& d) override {
    if (use_relay_) {
      d.relay = &relay_;
      d.relay_operator = true;
    }
    d.audit = audit_override_ != nullptr ? audit_override_ : &ledger_;
    if (freeze_override_ != nullptr) d.freeze = freeze_override_;
    // One object serves as both the approvals and the rules, so a rule added through one is seen
    // through the other.
    d.approvals = &engine_;
    d.rules = &engine_;
    d.ca = &ca_;
  }

  // A signed GET or POST of `who` (a signer added with AddSigner).
  Response Call(const std::string& method, const std::string& target, const std::string& who, const PeerKey& key,
                std::string body = "") {
    Request req = MakeRequest(method, target, std::move(body));
    SignRequest(req, who, key, Now(), NextNonce());
    return Serve(req);
  }

  // One ledger entry at the fake clock's current time.
  void Entry(std::string action, std::string type, std::string id, std::string payload = "",
             std::string actor = "dev-1", std::vector<core::ledger::Signature> sigs = {}) {
    // The actor's role is always "device". Entries made without moving the clock share one time,
    // so a test about time ranges or order has to advance clock_ between them.
    core::ledger::NewEntryParams p;
    p.Action = std::move(action);
    p.ResourceType = std::move(type);
    p.ResourceID = std::move(id);
    p.Payload = std::move(payload);
    p.ActorKeyID = std::move(actor);
    p.ActorRole = "device";
    p.Signatures = std::move(sigs);
    ASSERT_TRUE(ledger_.Append(p).ok());
  }

  // A request held by the engine, with a one-step chain of `approver`.
  core::access::ApprovalRequest Held(const std::string& id, const std::string& status,
                                     const std::string& approver = "approver-1") {
    // Only builds and returns the request. The views see it once the test passes it to
    // engine_.Put, which leaves room to change its fields first.
    auto rule = std::make_shared<core::access::ConditionAccessRule>();
    rule->ID = "rule-" + id;
    rule->ApprovalChain.push_back({1, approver, approver});
    core::access::ApprovalRequest r =
        core::access::NewApprovalRequest(id, "dev-1", "db1.example.test", "root", rule, clock_);
    // Written over whatever the constructor set, so a test gets a request in a late state without
    // going through any approvals.
    r.Status = status;
    return r;
  }

  kovrin::testing::FakeAuditLog ledger_{clock_};
  port::AuditLog* audit_override_ = nullptr;
  bool use_relay_ = false;
  FakeRelayStatus relay_;
  FreezeState* freeze_override_ = nullptr;
  StubApprovals engine_;
  StubCALink ca_;
};

// OperatorTest with an admin, a super_admin, a user and an approver.
class OperatorViewsTest : public OperatorTest {
 protected:
  void SetUp() override {
    // Builds the API before the signers are added; the registry is shared, so they count without
    // another Build.
    OperatorTest::SetUp();
    AddSigner("admin-1", admin_, "admin");
    AddSigner("super-1", super_, "super_admin");
    AddSigner("user-1", user_, "user");
    AddSigner("approver-1", approver_, "admin");
  }
  Response Get(const std::string& target, const std::string& who = "admin-1") {
    return Call("GET", target, who, KeyOf(who));
  }
  Response Post(const std::string& target, const std::string& who, std::string body = "") {
    return Call("POST", target, who, KeyOf(who), std::move(body));
  }
  // An id not listed here gets the admin's key. A test that adds a signer of its own must use Call
  // with that key, or the signature won't match.
  const PeerKey& KeyOf(const std::string& who) const {
    if (who == "super-1") return super_;
    if (who == "user-1") return user_;
    if (who == "approver-1") return approver_;
    return admin_;
  }
  // The rows of the approval log by request id (the newest row of an id).
  std::map<std::string, json::Value> RowsByID(const json::Value& body) {
    std::map<std::string, json::Value> out;
    // try_emplace keeps the first row of an id and ignores later ones, so "newest" holds because
    // the log lists new rows before old ones.
    for (const auto& row : body["logs"]) out.try_emplace(row["request_id"].get<std::string>(), row);
    return out;
  }

  PeerKey admin_ = PeerKey::Ed25519(31);
  PeerKey super_ = PeerKey::Ed25519(32);
  PeerKey user_ = PeerKey::Ed25519(33);
  PeerKey approver_ = PeerKey::Ed25519(34);
};

}  // namespace kovrin::api::testing_families
