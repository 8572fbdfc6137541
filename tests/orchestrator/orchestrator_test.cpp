// The approval engine with fakes: rule matching and submission, the approval
// chain, decisions refused inside the store update, the views.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/fingerprint.h"
#include "json/reader.h"
#include "json/writer.h"
#include "orchestrator/engine_world.h"
#include "support/capture_sink.h"

namespace kovrin::orchestrator {
namespace {

using namespace testworld;  // NOLINT
using core::notify::Event;

// ---- rules and submission

struct MatchCase {
  std::string name;
  // Rules are added to the engine in this order, so a row can test precedence. Left empty, no rule
  // can match, and the row then checks only the refusal text.
  std::vector<ConditionAccessRule> rules;
  std::string device = "device-1";
  std::string server_id = "srv-1";
  std::string source_ip = "10.0.0.7";
  std::string principal = "root";
  std::string want;  // the matched rule's id, or the error text
};

// Takes the rule by value, so the edit lands on a copy and the caller's rule can serve as the base
// for many variants.
ConditionAccessRule With(ConditionAccessRule r, const std::function<void(ConditionAccessRule&)>& f) {
  f(r);
  return r;
}

// Table test: each row adds its rules to a new engine, submits one request, and compares either
// the matched rule's id or the error text with `want`. Matching covers server, device, principal
// and source network.
TEST(OrchestratorRules, FirstMatchingRuleWins) {
  const auto base = MakeRule("r", {"signer-a"});
  // The id is set after the edit runs, so `rid` wins over whatever the edit did to it. Without an
  // edit the rule is the plain base: the device wildcard, srv-1 and root.
  auto id = [&](
                std::string rid, const std::function<void(ConditionAccessRule&)>& f = [](auto&) {}) {
    auto r = With(base, f);
    r.ID = std::move(rid);
    return r;
  };
  // The refusal for rows that keep the default device and principal. It names the target host, not
  // the server id "srv-1" that the rules are matched on. Rows that change the device or principal
  // spell out their own text.
  const std::string no_rule = "no access rule grants device device-1 principal \"root\" on server db.example.com";
  // Members a row does not name keep the defaults of MatchCase, so each row shows just what it
  // varies. The rows on device id length have no rules on purpose: the refusal is where the
  // shortened id can be seen. The 40-byte id there comes out as its first 16 bytes,
  // "0123456789abcdef".
  const std::vector<MatchCase> cases = {
      {.name = "list order decides", .rules = {id("first"), id("second")}, .want = "first"},
      {.name = "earlier rule for another server is passed over",
       .rules = {id("other", [](auto& r) { r.ServerID = "srv-2"; }), id("mine")},
       .want = "mine"},
      {.name = "wildcard device list", .rules = {id("any")}, .device = "anything-at-all", .want = "any"},
      {.name = "empty device list never matches",
       .rules = {id("none", [](auto& r) { r.DeviceIDs.clear(); })},
       .want = no_rule},
      {.name = "device ids compare exactly",
       .rules = {id("exact", [](auto& r) { r.DeviceIDs = {"Device-1"}; }),
                 id("fallback", [](auto& r) { r.DeviceIDs = {"device-1"}; })},
       .want = "fallback"},
      {.name = "server ids compare exactly",
       .rules = {id("srv", [](auto& r) { r.ServerID = "SRV-1"; })},
       .want = no_rule},
      {.name = "principal folds case", .rules = {id("root")}, .principal = "Root", .want = "root"},
      {.name = "principal differs",
       .rules = {id("root")},
       .principal = "admin",
       .want = "no access rule grants device device-1 principal \"admin\" on server db.example.com"},
      {.name = "network \"*\"", .rules = {id("star", [](auto& r) { r.SourceNetwork = "*"; })}, .want = "star"},
      {.name = "IPv4 inside", .rules = {id("v4", [](auto& r) { r.SourceNetwork = "10.0.0.0/24"; })}, .want = "v4"},
      {.name = "IPv4 outside", .rules = {id("v4", [](auto& r) { r.SourceNetwork = "10.0.1.0/24"; })}, .want = no_rule},
      {.name = "IPv4-mapped address",
       .rules = {id("v4", [](auto& r) { r.SourceNetwork = "10.0.0.0/24"; })},
       .source_ip = "::ffff:10.0.0.7",
       .want = "v4"},
      {.name = "IPv6 inside",
       .rules = {id("v6", [](auto& r) { r.SourceNetwork = "2001:db8::/32"; })},
       .source_ip = "2001:db8::1",
       .want = "v6"},
      {.name = "IPv6 outside",
       .rules = {id("v6", [](auto& r) { r.SourceNetwork = "2001:db8::/32"; })},
       .source_ip = "2001:db9::1",
       .want = no_rule},
      {.name = "unparsable network admits nobody",
       .rules = {id("bad", [](auto& r) { r.SourceNetwork = "10.0.0.0/99"; })},
       .want = no_rule},
      {.name = "no rules", .want = no_rule},
      {.name = "unknown server",
       .rules = {id("r")},
       .server_id = "",
       .want = "unknown server \"db.example.com\" \u2014 not registered"},
      {.name = "long device id cut to 16 bytes",
       .device = "0123456789abcdef0123456789abcdef01234567",
       .want = "no access rule grants device 0123456789abcdef principal \"root\" on server db.example.com"},
      {.name = "short device id whole",
       .device = "0123456789",
       .want = "no access rule grants device 0123456789 principal \"root\" on server db.example.com"},
      // \u00e9 takes two bytes: here bytes 14-15 and 16-17.
      {.name = "cut after a whole character",
       .device = "0123456789abcd\u00e9\u00e9",
       .want = "no access rule grants device 0123456789abcd\u00e9 principal \"root\" on server db.example.com"},
      // Here bytes 15-16: it does not fit and is left out whole.
      {.name = "cut before a character that would not fit",
       .device = "0123456789abcde\u00e9",
       .want = "no access rule grants device 0123456789abcde principal \"root\" on server db.example.com"},
      {.name = "principal quoted",
       .principal = "ro\"ot\n",
       .want = "no access rule grants device device-1 principal \"ro\\\"ot\\n\" on server db.example.com"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row keeps rules, stored requests and events from leaking into the next one,
    // which is also why "req-1" can be used every time.
    EngineWorld w;
    for (const auto& r : c.rules) w.engine->AddRule(Share(r));
    // Calls the engine directly because the world's Submit fixes the device, server, principal and
    // source address and expects success, while many rows here expect a refusal.
    auto got = w.engine->SubmitRequest({.RequestID = "req-1",
                                        .DeviceID = c.device,
                                        .ServerID = c.server_id,
                                        .TargetHost = "db.example.com",
                                        .Principal = c.principal,
                                        .SourceIP = c.source_ip});
    // Both outcomes are checked against the same `want`. A row that expects a rule id but is
    // refused fails on the error text, and a row that expects a refusal but is granted fails on
    // the rule id.
    if (got) {
      EXPECT_EQ((*got)->Rule->ID, c.want);
      EXPECT_EQ(w.Stored("req-1")->Rule->ID, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      // No rule is a refusal of the caller; a host nobody registered is not found.
      EXPECT_EQ(got.error().Kind(), c.server_id.empty() ? base::ErrorKind::kNotFound : base::ErrorKind::kForbidden);
      // Stored also expects the read itself to succeed, so an absent request has to be a good
      // result holding a null pointer, not an error.
      EXPECT_EQ(w.Stored("req-1"), nullptr) << "a refused request is not stored";
      EXPECT_TRUE(w.notifier.Events().empty());
    }
  }
}

// Walks one rule list through update, delete and insert, checking after the steps both the order
// that Rules reports and, where it matters, the rule a new request really gets. The three rules
// all match the same request, so only their order decides.
TEST(OrchestratorRules, DeleteAndUpdateKeepTheOrder) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("first", {"signer-a"})));
  w.engine->AddRule(Share(MakeRule("second", {"signer-b"})));
  w.engine->AddRule(Share(MakeRule("third", {"signer-b"})));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : w.engine->Rules()) out.push_back(r->ID);
    return out;
  };
  // Returns the error text when the submission is refused, so a failed comparison shows the reason
  // instead of dereferencing an empty result.
  auto matched = [&](const std::string& req) {
    auto r = w.engine->SubmitRequest({.RequestID = req,
                                      .DeviceID = "device-1",
                                      .ServerID = "srv-1",
                                      .TargetHost = "db.example.com",
                                      .Principal = "root",
                                      .SourceIP = "10.0.0.7"});
    return r ? (*r)->Rule->ID : r.error().message();
  };

  // An update puts the new record in the old one's place.
  auto updated = MakeRule("first", {"signer-b"});
  // The id stays the same, so the changed name is what tells the new record from the old one when
  // it is read back.
  updated.Name = "renamed";
  w.engine->UpdateRule(Share(updated));
  EXPECT_EQ(ids(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(w.engine->GetRule("first")->Name, "renamed");
  EXPECT_EQ(matched("req-1"), "first");

  // A rule held from before the update keeps its own values.
  const RulePtr held = w.engine->GetRule("second");
  // With "first" gone, the next rule in the list takes over: the same request that matched "first"
  // as req-1 matches "second" as req-2.
  w.engine->DeleteRule("first");
  EXPECT_EQ(ids(), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(matched("req-2"), "second");
  // Deleting an id that is not in the list leaves the list as it was.
  w.engine->DeleteRule("unknown");
  EXPECT_EQ(ids(), (std::vector<std::string>{"second", "third"}));

  // Updating an id the list does not hold adds the rule at the end, so it ranks behind the
  // existing ones. An unknown id in GetRule gives a null pointer.
  w.engine->UpdateRule(Share(MakeRule("fourth", {"signer-a"})));
  EXPECT_EQ(ids(), (std::vector<std::string>{"second", "third", "fourth"}));
  EXPECT_EQ(w.engine->GetRule("nope"), nullptr);
  EXPECT_EQ(held->ID, "second");

  // A request keeps the rule it matched.
  w.engine->DeleteRule("second");
  // The stored request has its own pointer to the rule, so deleting the rule from the engine does
  // not take the approval chain away from requests already waiting on it.
  EXPECT_EQ(w.Stored("req-2")->Rule->ID, "second");
}

// A soft freeze refuses a submission that a rule would otherwise grant, and leaves no trace of it:
// after Unfreeze the very same request, id included, goes through.
TEST(OrchestratorRules, FreezeRefusesNewRequests) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("r", {"signer-a"})));
  ASSERT_TRUE(w.freeze.TriggerSoftFreeze("manual", "incident"));
  auto got = w.engine->SubmitRequest({.RequestID = "req-1",
                                      .DeviceID = "device-1",
                                      .ServerID = "srv-1",
                                      .TargetHost = "db.example.com",
                                      .Principal = "root",
                                      .SourceIP = "10.0.0.7"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "system is frozen, cannot process new requests");
  // The kind is kUnavailable, not the kForbidden of a missing rule, so a caller can tell a
  // temporary state from a refusal by policy.
  EXPECT_EQ(got.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(w.Stored("req-1"), nullptr);
  ASSERT_TRUE(w.freeze.Unfreeze("root-1", "over"));
  EXPECT_TRUE(w.engine->SubmitRequest({.RequestID = "req-1",
                                       .DeviceID = "device-1",
                                       .ServerID = "srv-1",
                                       .TargetHost = "db.example.com",
                                       .Principal = "root",
                                       .SourceIP = "10.0.0.7"}));
}

// ---- the approval chain

TEST(OrchestratorChain, TwoStepApprovalPushesTheNextApproverAndSigns) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  // The ledger entry of a decision is written before its events and before
  // the CA is asked.
  std::vector<int64_t> ledger_at_event, ledger_at_sign;
  // Must be set before Submit, since the submission raises the first event. Each call notes how
  // many ledger entries exist at that moment, which turns the order of ledger and event into
  // numbers that can be compared below.
  w.notifier.SetHook([&](const Event&) { ledger_at_event.push_back(static_cast<int64_t>(w.ledger.Entries().size())); });
  // Notes the ledger size when the CA is asked and then answers with a fixed certificate. This
  // runs in the signing task, so the vector is read only after Settle.
  w.ca.SetAnswer([&](const protocol::CASignRequest& r) {
    ledger_at_sign.push_back(static_cast<int64_t>(w.ledger.Entries().size()));
    return testing::FakeCASigner::Certificate(r, base::ToBytes("ssh-cert"));
  });

  auto req = w.Submit("req-1");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Status, "pending");
  EXPECT_EQ(req->SourceIP, "10.0.0.7");
  // Pushes are sent by background tasks. Without this wait the count below could be read before
  // the push has been made.
  w.Settle();
  ASSERT_EQ(w.push.Pushes().size(), 1u);
  // The whole push is compared: the token from the signer's record, the payload, and the sandbox
  // flag, which is an explicit false here and not an unset optional.
  EXPECT_EQ(w.push.Pushes()[0],
            (testing::FakePushSender::Push{"token-signer-a",
                                           port::ApprovalPushPayload{.RequestID = "req-1",
                                                                     .TargetHost = "db.example.com",
                                                                     .TargetName = "Primary database",
                                                                     .TargetUser = "root",
                                                                     .Requester = "device-1",
                                                                     .ExpiresAt = req->ExpiresAt,
                                                                     .CurrentStep = 1},
                                           false}));
  // Pins the encoded payload: its key names, their order and the time format. The clock starts at
  // 2026-01-01T00:00:00Z and this two-step request runs for an hour, which gives 01:00:00Z.
  EXPECT_EQ(json::Encode(w.push.Pushes()[0].Payload),
            R"({"request_id":"req-1","target_host":"db.example.com","target_name":"Primary database",)"
            R"("target_user":"root","requester":"device-1","expires_at":"2026-01-01T01:00:00Z","current_step":1})");

  // Moves the clock so that the start of step 2 differs from the time of submission. Otherwise the
  // StepStartedAt check below would pass even if the field were never renewed.
  w.clock.Advance(Duration::Minutes(3));
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  w.Settle();
  ASSERT_EQ(w.push.Pushes().size(), 2u);
  EXPECT_EQ(w.push.Pushes()[1].Token, "token-signer-b");
  EXPECT_EQ(w.push.Pushes()[1].Payload.CurrentStep, 2);
  EXPECT_EQ(w.Stored("req-1")->StepStartedAt, w.clock.Now());

  // The last step of the chain: this approval starts the signing task, and the Settle after it
  // waits until the CA has answered and the certificate is stored.
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-b", 2)));
  w.Settle();
  EXPECT_EQ(w.push.Pushes().size(), 2u) << "the final approval pushes nobody";

  auto events = w.notifier.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Kind, "approval_requested");
  EXPECT_EQ(events[0].Step, 1);
  EXPECT_EQ(events[0].ExpiresAt, req->ExpiresAt);
  EXPECT_EQ(events[0].Content,
            (core::notify::Content{.TargetHost = "db.example.com", .TargetUser = "root", .Requester = "device-1"}));
  EXPECT_EQ(events[1].Kind, "approval_requested");
  EXPECT_EQ(events[1].Step, 2);
  // The first approval raises no "approval_resolved", only the request for step 2. The request
  // counts as resolved once, after the final step.
  EXPECT_EQ(events[2], (Event{.Kind = "approval_resolved", .ID = "req-1", .Resolution = "approved"}));
  // Traced: the submission raises its event with 0 entries, the step-1 approval writes entry 1 and
  // then asks for step 2, and the step-2 approval writes entry 2 before the resolved event. The CA
  // is asked once, when both entries are there.
  EXPECT_EQ(ledger_at_event, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(ledger_at_sign, (std::vector<int64_t>{2}));

  // One entry per decision, none for the signing.
  auto entries = w.ledger.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "UPDATE");
  EXPECT_EQ(entries[0].ResourceType, "approval");
  EXPECT_EQ(entries[0].ResourceID, "req-1");
  EXPECT_EQ(entries[0].ActorKeyID, "signer-a");
  EXPECT_EQ(entries[0].ActorRole, "admin");
  // The name comes from the signer registry, since the rule made by MakeRule carries no signer
  // name. The actor's role "admin" is likewise the one in the signer's record.
  EXPECT_EQ(entries[0].Payload, R"({"decision":"approve","signer_name":"Alice","step":1})");
  const ApprovalSignature first = w.Stored("req-1")->Signatures[0];
  // The ledger entry carries the approver's own signature bytes and timestamp, exactly as they are
  // kept in the stored request, so the two records can be matched later.
  EXPECT_EQ(entries[0].Signatures,
            (std::vector<core::ledger::Signature>{{"signer-a", "admin", first.Signature, first.Timestamp}}));
  EXPECT_EQ(entries[1].Payload, R"({"decision":"approve","signer_name":"Bob","step":2})");

  auto cert = w.engine->GetSignedCert("req-1");
  ASSERT_TRUE(cert);
  // Two layers: the outer result tells whether the read worked, the inner optional whether a
  // certificate exists. Both must hold before the double dereference.
  ASSERT_TRUE(cert->has_value());
  EXPECT_EQ(**cert, base::ToBytes("ssh-cert"));
  EXPECT_EQ(w.Stored("req-1")->Status, "approved");
  ASSERT_EQ(w.ca.Requests().size(), 1u);
}

// A deny ends the request at whichever step it comes. Step 2 can only be reached through an
// approval of step 1, so that case has one more decision, push and ledger entry behind it.
TEST(OrchestratorChain, DenyAtEachStep) {
  for (int step : {1, 2}) {
    SCOPED_TRACE(step);
    EngineWorld w;
    w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
    w.Submit("req-1");
    if (step == 2) {
      ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
    }
    w.Settle();
    // The baselines are taken after Settle so that a push still under way is not blamed on the
    // deny. They are 1 push and 0 entries for step 1, and 2 pushes and 1 entry for step 2.
    const size_t pushes = w.push.Pushes().size();
    const size_t entries = w.ledger.Entries().size();

    const std::string signer = step == 1 ? "signer-a" : "signer-b";
    ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision(signer, step, "deny")));
    w.Settle();
    auto req = w.Stored("req-1");
    EXPECT_EQ(req->Status, "denied");
    EXPECT_EQ(req->DeniedReason, "approver denied request");
    EXPECT_EQ(w.push.Pushes().size(), pushes) << "a deny pushes nobody";
    ASSERT_EQ(w.ledger.Entries().size(), entries + 1);
    // For step 2 the expected text becomes {"decision":"deny","signer_name":"Bob","step":2}.
    EXPECT_EQ(w.ledger.Entries().back().Payload,
              StrCat(R"({"decision":"deny","signer_name":")", step == 1 ? "Alice" : "Bob", R"(","step":)", step, "}"));
    // Compares the full list, so a second resolved event would fail the test as well. Unlike an
    // approval, a deny is resolved without the CA being asked at all.
    EXPECT_EQ(w.EventsOf("approval_resolved"),
              (std::vector<Event>{{.Kind = "approval_resolved", .ID = "req-1", .Resolution = "denied"}}));
    EXPECT_TRUE(w.ca.Requests().empty());
  }
}

// Covers the reasons why the first approver gets no push, and checks that the "approval_requested"
// event is raised regardless. Only a signer missing from the registry leaves an
// "approval_stalled_signer_gone" record, as nobody could then answer the step.
TEST(OrchestratorChain, PushesOnlyWhereTheyCanArrive) {
  struct Case {
    std::string name;
    // Runs after the rule is added and before the request is submitted. Rebuild carries the rules
    // over, so a setup may replace the engine.
    std::function<void(EngineWorld&)> setup;
    size_t pushes;
    bool stalled_log;
  };
  const std::vector<Case> cases = {
      {"push route disabled", [](EngineWorld& w) { w.push.SetEnabled(false); }, 0, false},
      {"signer without a push token",
       [](EngineWorld& w) {
         auto s = MakeSigner("signer-a", "Alice", w.clock);
         // An empty token is how a signer without a phone to push to is recorded; the signer still
         // exists, so the step is not reported as stalled.
         s.PushToken.clear();
         w.signers.Replace(s);
       },
       0, false},
      {"signer gone from the registry", [](EngineWorld& w) { w.signers.Delete("signer-a"); }, 0, true},
      {"no signer lookup", [](EngineWorld& w) { w.Rebuild([](Deps& d) { d.signers = nullptr; }); }, 0, false},
      {"sandbox flag passed on",
       [](EngineWorld& w) {
         auto s = MakeSigner("signer-a", "Alice", w.clock);
         s.PushSandbox = true;
         w.signers.Replace(s);
       },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::CaptureSink>();
    Options o;
    // Logs at debug level so that no record is dropped for its level. The world keeps the options,
    // so an engine made by Rebuild writes to the same sink.
    o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
    EngineWorld w(o);
    w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
    c.setup(w);
    w.Submit("req-1");
    w.Settle();
    ASSERT_EQ(w.push.Pushes().size(), c.pushes);
    if (c.pushes > 0) {
      // The sandbox row is the only one that expects a push, so true is the right value here.
      // Comparing with an optional also rejects a flag that was never set.
      EXPECT_EQ(w.push.Pushes()[0].Sandbox, std::optional<bool>(true));
    }
    EXPECT_EQ(w.EventsOf("approval_requested").size(), 1u) << "the event is raised whoever can be pushed";
    auto stalled = sink->Records("approval_stalled_signer_gone");
    // Having no signer lookup at all gives no record: the engine then cannot say that a signer is
    // gone. Only a lookup that lacks the id does.
    ASSERT_EQ(stalled.size(), c.stalled_log ? 1u : 0u);
    if (c.stalled_log) {
      EXPECT_EQ(stalled[0]["request_id"], "req-1");
      EXPECT_EQ(stalled[0]["step"], 1);
      EXPECT_EQ(stalled[0]["signer_id"], "signer-a");
      EXPECT_EQ(stalled[0]["hint"], "fix the rule's approval chain");
      EXPECT_EQ(stalled[0]["component"], "orchestrator");
    }
  }
}

// ---- decisions refused

TEST(OrchestratorDecisions, NotFoundAndNotPending) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  auto st = w.engine->ProcessApproval("nope", w.Decision("signer-a", 1));
  ASSERT_FALSE(st);
  // An unknown id is reported as kNotFound, while a known request that can no longer be decided is
  // kConflict, as the next two refusals show.
  EXPECT_EQ(st.error().message(), "request nope not found");
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kNotFound);

  w.Submit("req-1");
  // The deny settles the request, so the approval that follows comes from the right signer for the
  // right step and fails on the status alone.
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1, "deny")));
  const size_t entries = w.ledger.Entries().size();
  st = w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "request is not pending (status: denied)");
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(w.ledger.Entries().size(), entries);

  // Past the request's expiry the decision is refused and nothing is kept.
  w.Submit("req-2");
  // 31 minutes are enough to expire this one-step request. The two-step requests in these tests
  // carry an expiry a full hour after submission.
  w.clock.Advance(Duration::Minutes(31));
  st = w.engine->ProcessApproval("req-2", w.Decision("signer-a", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "request has expired");
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
  // Refusing a late decision does not settle the request. Its status is left as it was, and the
  // time-out pass is what denies such requests.
  EXPECT_EQ(w.Stored("req-2")->Status, "pending");
}

// A decision that does not answer the waiting step, from its signer, for the
// first time, is refused inside the update: the stored request, the ledger
// and the events stay as they were.
TEST(OrchestratorDecisions, StaleDuplicateAndForeignDecisionsChangeNothing) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. The decision is
    // built inside the loop, from the world of that row and its clock.
    ApprovalSignature (*decision)(const EngineWorld&);
    std::string want;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"the step-1 approval again (a retry, or the same message on another gateway)",
       [](const EngineWorld& w) { return w.Decision("signer-a", 1); }, "request req-1 is waiting at step 2, not step 1",
       base::ErrorKind::kConflict},
      {"a late deny from the step-1 approver", [](const EngineWorld& w) { return w.Decision("signer-a", 1, "deny"); },
       "request req-1 is waiting at step 2, not step 1", base::ErrorKind::kConflict},
      {"the step-1 approver answering step 2", [](const EngineWorld& w) { return w.Decision("signer-a", 2); },
       "signer signer-a is not the approver of step 2", base::ErrorKind::kForbidden},
      {"a decision for a step not reached", [](const EngineWorld& w) { return w.Decision("signer-b", 3); },
       "request req-1 is waiting at step 2, not step 3", base::ErrorKind::kConflict},
      {"neither approve nor deny", [](const EngineWorld& w) { return w.Decision("signer-b", 2, "maybe"); },
       "decision must be \"approve\" or \"deny\"", base::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
    w.Submit("req-1");
    ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
    // Lets the push for step 2 finish, so that it falls into the baseline below: 1 ledger entry, 2
    // events and 2 pushes.
    w.Settle();
    // Comparing the encoded request covers its encoded fields in one go, so a change to one of
    // them shows without a check of its own.
    const std::string before = json::Encode(*w.Stored("req-1"));
    const size_t entries = w.ledger.Entries().size(), events = w.notifier.Events().size(),
                 pushes = w.push.Pushes().size();

    auto st = w.engine->ProcessApproval("req-1", c.decision(w));
    ASSERT_FALSE(st);
    // The step is compared before the signer: signer-a answering step 1 again is told about the
    // step, although signer-a is not the approver of step 2 either. Only with the right step
    // number does the signer refusal appear.
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().Kind(), c.kind);
    // Gives a push or signing task that should not have been started the time to show up in the
    // counts.
    w.Settle();
    EXPECT_EQ(json::Encode(*w.Stored("req-1")), before);
    EXPECT_EQ(w.ledger.Entries().size(), entries);
    EXPECT_EQ(w.notifier.Events().size(), events);
    EXPECT_EQ(w.push.Pushes().size(), pushes);
  }
}

TEST(OrchestratorDecisions, OneDecisionPerStep) {
  // A stored request that already holds a step-1 decision the chain did not
  // act on (written by an older gateway, say) takes no second one.
  EngineWorld w;
  auto rule = Share(MakeRule("two", {"signer-a", "signer-b"}));
  // Builds the request and puts it into the store past the engine, because ProcessApproval refuses
  // a decision such as "abstain" and could never produce this state.
  ApprovalRequest r = core::access::NewApprovalRequest("req-1", "device-1", "db.example.com", "root", rule, w.clock);
  ApprovalSignature odd = w.Decision("signer-a", 1, "abstain");
  r.Signatures.push_back(odd);
  ASSERT_TRUE(w.store->PutRequest("req-1", r));
  // Right signer, right step, still pending: the only thing against this decision is the signature
  // already held for step 1.
  auto st = w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "step 1 is already decided");
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(w.Stored("req-1")->Signatures.size(), 1u);
  EXPECT_TRUE(w.ledger.Entries().empty());
}

// ---- failing collaborators

// A store whose writes can be made to fail; everything else passes through.
class FailingStore final : public port::StateStore {
 public:
  // Keeps only a reference, so the inner store must outlive this object and every engine task that
  // may still use it.
  explicit FailingStore(port::StateStore& inner) : inner_(inner) {}
  // Flipped by the test between steps. They are plain bools and the signing task reads
  // fail_put_cert, so change them only while no task is running.
  bool fail_put_request = false, fail_update = false, fail_put_cert = false;

  Status DeleteCert(std::string_view id) override { return inner_.DeleteCert(id); }
  Status DeleteEphemeralKey(std::string_view id) override { return inner_.DeleteEphemeralKey(id); }
  Status DeleteRequest(std::string_view id) override { return inner_.DeleteRequest(id); }
  Result<std::optional<Bytes>> GetCert(std::string_view id) override { return inner_.GetCert(id); }
  Result<std::optional<Bytes>> GetEphemeralKey(std::string_view id) override { return inner_.GetEphemeralKey(id); }
  Result<port::RequestPtr> GetRequest(std::string_view id) override { return inner_.GetRequest(id); }
  Result<bool> HasCert(std::string_view id) override { return inner_.HasCert(id); }
  Result<std::vector<port::RequestPtr>> ListRequests() override { return inner_.ListRequests(); }
  Result<std::vector<std::string>> PickedUpIDs() override { return inner_.PickedUpIDs(); }
  Status PutCert(std::string_view id, ByteView cert) override {
    // Returns before the inner store is reached, so a failed write leaves nothing behind. The
    // other two switches work the same way.
    if (fail_put_cert) return Error("put cert: connection reset");
    return inner_.PutCert(id, cert);
  }
  Status PutEphemeralKey(std::string_view id, ByteView key) override { return inner_.PutEphemeralKey(id, key); }
  Status PutRequest(std::string_view id, ApprovalRequest request) override {
    if (fail_put_request) return Error("put request: connection reset");
    return inner_.PutRequest(id, std::move(request));
  }
  Result<port::RequestPtr> UpdateRequest(std::string_view id, const port::RequestChange& change) override {
    // The change callback is not run at all, so the decision is neither checked nor applied. The
    // text is fixed and names req-1 whatever id is passed.
    if (fail_update) return Error("update request req-1: too many write conflicts");
    return inner_.UpdateRequest(id, change);
  }

 private:
  port::StateStore& inner_;
};

// Fails the three writes one after the other: the new request, the decision and the certificate.
// In each case no event or ledger entry may claim something the store does not hold.
TEST(OrchestratorFailures, FailedStoreWritesAreErrorsNeverSuccess) {
  // Declared before the world so that it is destroyed after it. The engine's tasks write through
  // FailingStore into this store until the world's destructor has ended them.
  auto inner = adapter::state::NewMemStore();
  auto failing = std::make_unique<FailingStore>(*inner);
  // Taken before ownership moves into the world, so the switches can still be reached. It stays
  // valid as long as the world keeps the store.
  FailingStore& f = *failing;
  EngineWorld w({}, std::move(failing));
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));

  f.fail_put_request = true;
  auto got = w.engine->SubmitRequest({.RequestID = "req-1",
                                      .DeviceID = "device-1",
                                      .ServerID = "srv-1",
                                      .TargetHost = "db.example.com",
                                      .Principal = "root",
                                      .SourceIP = "10.0.0.7"});
  ASSERT_FALSE(got);
  // The engine puts "store request: " before the store's own error. The failed update further down
  // comes back with the store's text unchanged.
  EXPECT_EQ(got.error().message(), "store request: put request: connection reset");
  w.Settle();
  EXPECT_TRUE(w.notifier.Events().empty());
  EXPECT_TRUE(w.push.Pushes().empty());

  f.fail_put_request = false;
  // The id can be used again because the failed submission stored nothing.
  w.Submit("req-1");
  w.Settle();
  const size_t events = w.notifier.Events().size();
  f.fail_update = true;
  auto st = w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update request req-1: too many write conflicts");
  // The ledger is written only after the update has gone through, so a decision that was not kept
  // is not recorded as made either.
  EXPECT_TRUE(w.ledger.Entries().empty());
  EXPECT_EQ(w.notifier.Events().size(), events);

  // The certificate cannot be stored: no "approved" event; the request waits
  // for the signing window and is then denied.
  f.fail_update = false;
  f.fail_put_cert = true;
  // The decision itself succeeds: its update is stored before signing starts, and a later failure
  // in the signing task cannot reach this caller.
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  w.Settle();
  // The CA was asked and did answer, so what keeps the request from being resolved is the
  // certificate write alone.
  EXPECT_EQ(w.ca.Requests().size(), 1u);
  EXPECT_TRUE(w.EventsOf("approval_resolved").empty());
  EXPECT_EQ(w.Stored("req-1")->Status, "approved");
  // One second past the window, so the result does not hang on how the exact limit is treated. The
  // sweeps were never started here, which is why the test calls DenyUnsigned by hand.
  w.clock.Advance(kSigningWindow + Duration::Seconds(1));
  w.engine->DenyUnsigned(w.clock.Now());
  EXPECT_EQ(w.Stored("req-1")->Status, "denied");
}

// The decision is already stored when the ledger is written, so a ledger error is logged and the
// chain moves on instead of reporting a failure for a decision that took effect.
TEST(OrchestratorFailures, LedgerFailureNeverFailsTheDecision) {
  auto sink = std::make_shared<testing::CaptureSink>();
  Options o;
  o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
  EngineWorld w(o);
  w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  w.Submit("req-1");
  w.ledger.FailAppends(Error("insert ledger entry: database is locked"));
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  w.Settle();
  EXPECT_EQ(w.Stored("req-1")->CurrentStep, 2);
  // One event for the submission and one for step 2, the latter raised although the ledger entry
  // before it failed.
  EXPECT_EQ(w.EventsOf("approval_requested").size(), 2u);
  auto logged = sink->Records("ledger_append_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["action"], "UPDATE");
  EXPECT_EQ(logged[0]["resource_type"], "approval");
  EXPECT_EQ(logged[0]["request_id"], "req-1");
  EXPECT_EQ(logged[0]["error"], "insert ledger entry: database is locked");

  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-b", 2)));
  // Read without Settle, because the ledger entry is written before ProcessApproval returns. The
  // failed entry used up no number, so Bob's approval gets seq 1.
  auto appended = sink->Records("ledger_append");
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0]["seq"], 1);
}

// ---- views

TEST(OrchestratorViews, ViewOfAPendingRequest) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  // Known to the registry under the id the request is submitted with. Its name, hostname, key
  // source and fallback reason come back as the device fields of the view.
  core::device::EnrolledDevice dev;
  dev.DeviceID = "device-1";
  dev.Name = "build box";
  dev.Hostname = "ci-7";
  dev.KeySource = "software";
  dev.FallbackReason = "no tpm";
  w.devices.Replace(dev);
  w.Submit("req-1");
  // Sets the decision apart from the submission. The clock reads 00:02:00Z, and Decision stamps it
  // at an offset of 7200 seconds, so the view shows 02:02:00+02:00: the approver's own offset is
  // kept.
  w.clock.Advance(Duration::Minutes(2));
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));

  auto view = w.engine->RequestView("req-1");
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->has_value());
  // Pins the full encoding. The top-level step and signer are those now waiting, step 2 and Bob.
  // The waiting entry in the chain has no "decided_at", and valid_seconds is kCertTTL.
  EXPECT_EQ(json::Encode(**view),
            R"({"chain":[{"decided_at":"2026-01-01T02:02:00+02:00","signer_id":"signer-a","signer_name":"Alice",)"
            R"("state":"approved","step":1},{"signer_id":"signer-b","signer_name":"Bob","state":"waiting","step":2}],)"
            R"("chain_total":2,"created_at":"2026-01-01T00:00:00Z","device_fallback_reason":"no tpm",)"
            R"("device_hostname":"ci-7","device_id":"device-1","device_key_source":"software",)"
            R"("device_name":"build box","expires_at":"2026-01-01T01:00:00Z",)"
            R"("public_key_fp":")" +
                crypto::Fingerprint(EngineWorld::EphemeralKey()) +
                R"(",)"
                R"("request_id":"req-1","signer_id":"signer-b","signer_name":"Bob","source_ip":"10.0.0.7",)"
                R"("status":"pending","step":2,"target_host":"db.example.com","target_name":"Primary database",)"
                R"("target_user":"root","valid_seconds":300})");

  auto binding = w.engine->ApprovalBinding("req-1");
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, (port::KeyBinding{crypto::Fingerprint(EngineWorld::EphemeralKey()), kCertTTL}));
  // Read together, the request and the binding are what each read gives.
  auto both = w.engine->GetRequestAndBinding("req-1");
  // The request and the binding are separate parts of one answer: the binding is a result of its
  // own, so it has to be checked apart from the request.
  ASSERT_TRUE(both);
  ASSERT_NE(both->request, nullptr);
  EXPECT_EQ(json::Encode(*both->request), json::Encode(**w.engine->GetRequest("req-1")));
  ASSERT_TRUE(both->binding);
  EXPECT_EQ(*both->binding, *binding);
  auto none = w.engine->GetRequestAndBinding("nope");
  ASSERT_TRUE(none);
  // An unknown id is a successful answer with a null request, so callers must test the pointer and
  // not only the result.
  EXPECT_EQ(none->request, nullptr);

  EXPECT_FALSE(w.engine->RequestView("nope")->has_value());
  // A request approved at one step of two still counts as pending.
  EXPECT_EQ(*w.engine->PendingCount(), 1);
}

TEST(OrchestratorViews, KeyBindingOnlyForA32ByteKey) {
  // Size 0 stands for no key stored at all; 31 and 33 lie just on either side of the one length
  // that gives a binding.
  for (size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    EngineWorld w;
    w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
    // Passing false stops Submit from storing its usual 32-byte key, which would give the request
    // a valid binding.
    w.Submit("req-1", false);
    if (size > 0) {
      // Storing a key of the wrong length succeeds. The length matters when the binding is read,
      // which then comes back empty and not as an error.
      ASSERT_TRUE(w.engine->StoreEphemeralKey("req-1", Bytes(size, 1)));
    }
    EXPECT_FALSE(w.engine->ApprovalBinding("req-1")->has_value());
    auto both = w.engine->GetRequestAndBinding("req-1");
    ASSERT_TRUE(both);
    EXPECT_NE(both->request, nullptr);
    ASSERT_TRUE(both->binding);
    EXPECT_FALSE(both->binding->has_value());
    auto view = w.engine->RequestView("req-1");
    const std::string text = json::Encode(**view);
    // Without a binding both keys are left out of the encoding, so a client does not see an empty
    // fingerprint or a lifetime that belongs to no key.
    EXPECT_EQ(text.find("public_key_fp"), std::string::npos);
    EXPECT_EQ(text.find("valid_seconds"), std::string::npos);
  }
}

// Checks which step and signer the view names as the deciding one: the waiting step while pending,
// the last decision once approved, the step that was denied or ran out, and no signer when the
// denial came from signing.
TEST(OrchestratorViews, DecidingStepAndSigner) {
  struct Case {
    std::string name;
    // Brings the submitted request into the state under test. A failed ASSERT inside only leaves
    // this function, so the checks after the call still run.
    std::function<void(EngineWorld&)> act;
    int64_t step;
    std::string signer;
  };
  const std::vector<Case> cases = {
      {"waiting at step 1", [](EngineWorld&) {}, 1, "signer-a"},
      {"denied at step 1",
       [](EngineWorld& w) { ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1, "deny"))); }, 1,
       "signer-a"},
      {"approved: the last decision",
       [](EngineWorld& w) {
         ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
         ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-b", 2)));
         w.Settle();
       },
       2, "signer-b"},
      {"timed out at step 2: that step and its signer",
       [](EngineWorld& w) {
         ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
         // Long enough for step 2 to run out, counted from its start, while the request as a whole
         // still has 29 of its 60 minutes. What is tested is the step's time-out, not the
         // request's expiry.
         w.clock.Advance(Duration::Minutes(31));
         w.engine->DenyTimedOut(w.clock.Now());
       },
       2, "signer-b"},
      {"denied after a CA failure: the chain's last step, no signer",
       [](EngineWorld& w) {
         // Set before the final approval, which starts the signing. Both approvers said yes and
         // the request still ends denied, so naming either of them as the one who denied it would
         // be wrong.
         w.ca.SetAnswer([](const auto&) { return testing::FakeCASigner::Failure(Error("no CA connected")); });
         ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
         ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-b", 2)));
         w.Settle();
       },
       2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
    w.Submit("req-1");
    c.act(w);
    auto view = w.engine->RequestView("req-1");
    ASSERT_TRUE(view && view->has_value());
    EXPECT_EQ((*view)->Step, c.step);
    EXPECT_EQ((*view)->SignerID, c.signer);
    EXPECT_EQ((*view)->SignerName, c.signer == "signer-a" ? "Alice" : c.signer == "signer-b" ? "Bob" : "");
  }
}

TEST(OrchestratorViews, NamesFromTheRuleThenTheRegistry) {
  EngineWorld w;
  auto rule = MakeRule("two", {"signer-a", "signer-b"});
  // A name set in the rule's chain wins over the registry, which still says "Alice". Step 2 has no
  // name in the rule and falls back to "Bob" from the registry.
  rule.ApprovalChain[0].SignerName = "Alice (on call)";
  w.engine->AddRule(Share(rule));
  // A phone asking with its own key shows as itself.
  auto phone = MakeSigner("phone-9", "Carol", w.clock);
  // No enrolled device has the id "phone-9", so the view falls back to the signer record: the name
  // becomes the device name, and platform and model joined by a space become the hostname "ios
  // iPhone 15". The key source stays empty.
  phone.Platform = "ios";
  phone.Model = "iPhone 15";
  w.signers.Replace(phone);
  ASSERT_TRUE(w.engine->SubmitRequest({.RequestID = "req-1",
                                       .DeviceID = "phone-9",
                                       .ServerID = "srv-1",
                                       .TargetHost = "db.example.com",
                                       .Principal = "root",
                                       .SourceIP = "10.0.0.7"}));
  auto view = **w.engine->RequestView("req-1");
  EXPECT_EQ(view.SignerName, "Alice (on call)");
  EXPECT_EQ(view.Chain[0].SignerName, "Alice (on call)");
  EXPECT_EQ(view.Chain[1].SignerName, "Bob");
  EXPECT_EQ(view.DeviceName, "Carol");
  EXPECT_EQ(view.DeviceHostname, "ios iPhone 15");
  EXPECT_EQ(view.DeviceKeySource, "");

  // Without lookups, only the rule's names and no device or server names.
  w.Rebuild([](Deps& d) {
    // The three lookups are optional and may be null. The request was stored earlier along with
    // its rule, so the new engine can still show it, only with fewer names.
    d.signers = nullptr;
    d.devices = nullptr;
    d.servers = nullptr;
  });
  view = **w.engine->RequestView("req-1");
  // The rule gives no name for step 2 and there is no registry left to ask, so the name is empty
  // instead of the view failing.
  EXPECT_EQ(view.Chain[1].SignerName, "");
  EXPECT_EQ(view.DeviceName, "");
  EXPECT_EQ(view.TargetName, "");
}

// A signer sees each request whose chain names them, whatever its status and whichever step is
// waiting. PendingCount is narrower and counts only requests still open.
TEST(OrchestratorViews, PendingForSignerListsFinishedRequestsToo) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("a-then-b", {"signer-a", "signer-b"})));
  w.Submit("req-1");
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1, "deny")));
  w.Submit("req-2");
  auto rule_b = MakeRule("b-only", {"signer-b"});
  // Puts this rule on another server, so that req-3 matches it and not the first rule. Nobody
  // registered "srv-2" in the world, and the submission is still accepted: the rule match needs
  // only the id.
  rule_b.ServerID = "srv-2";
  w.engine->AddRule(Share(rule_b));
  ASSERT_TRUE(w.engine->SubmitRequest({.RequestID = "req-3",
                                       .DeviceID = "device-1",
                                       .ServerID = "srv-2",
                                       .TargetHost = "other.example.com",
                                       .Principal = "root",
                                       .SourceIP = ""}));

  auto ids = [&](const std::string& signer) {
    std::vector<std::string> out;
    auto views = w.engine->PendingForSigner(signer);
    EXPECT_TRUE(views);
    for (const auto& v : *views) out.push_back(v.RequestID);
    // Sorted so that the test does not depend on the order in which the store lists requests.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("signer-a"), (std::vector<std::string>{"req-1", "req-2"}));
  // Bob is listed for req-1 although it was denied at step 1 and never reached him.
  EXPECT_EQ(ids("signer-b"), (std::vector<std::string>{"req-1", "req-2", "req-3"}));
  // Signer ids are compared whole: the common prefix of both ids finds nothing, and an unknown
  // signer gives an empty list and not an error.
  EXPECT_EQ(ids("signer-"), std::vector<std::string>{});
  // req-2 and req-3 are open; the denied req-1 is in the lists above but not in this count.
  EXPECT_EQ(*w.engine->PendingCount(), 2);
}

}  // namespace
}  // namespace kovrin::orchestrator
