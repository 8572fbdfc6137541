/*
 * Drives an ApprovalRequest through its life on a fake clock and reads back its step, status,
 * times and reason. An approval takes two calls: AddSignature stores it, and AdvanceIfReady then
 * moves to the next step or approves the request. A deny, or a signature after the deadline, ends
 * the request within AddSignature itself. Chain builds the rule, Sig a signature by the signer of
 * a given step, and the fixture's New combines a rule with the clock that the tests also hand to
 * the calls that change the request. Further tests cover the decision check, the rule shared
 * between copies, and the JSON form.
 */
#include "core/access/approval_request.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "support/test_env.h"

namespace kovrin::core::access {
namespace {

// The time one step may take, stated here independently of the code under test. Nothing passes it
// in, so a change of that limit has to be repeated here.
const Duration kStep = Duration::Minutes(30);

// Steps count from 1 and step 2 belongs to signer s2, named "Signer 2". Sig relies on the same
// naming.
RulePtr Chain(int steps) {
  auto r = std::make_shared<ConditionAccessRule>();
  r->ID = "r-1";
  r->DeviceIDs = {"*"};
  r->ServerID = "srv";
  r->Principal = "root";
  r->TTLSeconds = 3600;
  for (int i = 1; i <= steps; ++i) {
    r->ApprovalChain.push_back({i, "s" + std::to_string(i), "Signer " + std::to_string(i)});
  }
  return r;
}

// The signer is derived from the step, so a test that wants the wrong signer must overwrite
// ApproverKeyID. The decision is passed on unchecked, which lets tests send words such as "maybe".
// The signature bytes are filler, as AddSignature does not verify them.
ApprovalSignature Sig(int step, std::string decision, Time at = Time::FromUnix(1767225700)) {
  return ApprovalSignature{.ApproverKeyID = "s" + std::to_string(step),
                           .Signature = {1, 2, 3},
                           .Tier = step,
                           .Decision = std::move(decision),
                           .Timestamp = at};
}

// The test framework builds a new fixture for each test, so a clock moved in one does not affect
// another.
class ApprovalRequestTest : public ::testing::Test {
 protected:
  // Each call builds its own rule, so two requests made here do not share one.
  ApprovalRequest New(int steps) {
    return NewApprovalRequest("req-1", "dev-1", "h.example", "root", Chain(steps), clock_);
  }
  testing::FakeClock clock_;
};

TEST_F(ApprovalRequestTest, NewRequest) {
  const Time t0 = clock_.Now();
  ApprovalRequest one = New(1);
  EXPECT_EQ(one.RequestID, "req-1");
  EXPECT_EQ(one.RequesterID, "dev-1");
  EXPECT_EQ(one.TargetHost, "h.example");
  EXPECT_EQ(one.TargetUser, "root");
  EXPECT_EQ(one.CurrentStep, 1);
  EXPECT_EQ(one.GetStatus(), "pending");
  EXPECT_TRUE(one.Signatures.empty());
  EXPECT_EQ(one.CreatedAt, t0);
  EXPECT_EQ(one.StepStartedAt, t0);
  // The deadline covers the whole chain at 30 minutes a step: 30 for one step, 60 for two and 90
  // for three, as the checks below confirm.
  EXPECT_EQ(one.ExpiresAt, t0.Add(kStep));
  EXPECT_FALSE(one.CompletedAt.has_value());
  EXPECT_FALSE(one.IsComplete());
  EXPECT_EQ(New(2).ExpiresAt, t0.Add(Duration::Minutes(60)));
  EXPECT_EQ(New(3).ExpiresAt, t0.Add(Duration::Minutes(90)));

  const std::string js = json::Encode(one);
  // An empty signature list is written as [], while the unset optional fields are left out
  // altogether.
  EXPECT_NE(js.find(R"("signatures":[])"), std::string::npos) << js;
  EXPECT_EQ(js.find("completed_at"), std::string::npos);
  EXPECT_EQ(js.find("denied_reason"), std::string::npos);
  EXPECT_EQ(js.find("source_ip"), std::string::npos);
}

TEST_F(ApprovalRequestTest, TwoStepChainWalksToApproved) {
  ApprovalRequest r = New(2);
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve"), clock_).ok());
  // Moving the clock between signing and advancing shows that step 2 starts at the time of the
  // advance and not at that of the signature.
  clock_.Advance(Duration::Minutes(5));
  const Time t1 = clock_.Now();
  // False although the step did move: the result says whether the request is approved, not whether
  // anything changed.
  EXPECT_FALSE(r.AdvanceIfReady(clock_));
  EXPECT_EQ(r.CurrentStep, 2);
  EXPECT_EQ(r.StepStartedAt, t1);
  EXPECT_EQ(r.GetStatus(), "pending");
  ASSERT_NE(r.CurrentStepDef(), nullptr);
  EXPECT_EQ(r.CurrentStepDef()->SignerID, "s2");

  ASSERT_TRUE(r.AddSignature(Sig(2, "approve"), clock_).ok());
  clock_.Advance(Duration::Minutes(1));
  EXPECT_TRUE(r.AdvanceIfReady(clock_));
  EXPECT_EQ(r.GetStatus(), "approved");
  // One past the last step, which is why there is no current step definition any more.
  EXPECT_EQ(r.CurrentStep, 3);
  EXPECT_EQ(r.CompletedAt, clock_.Now());
  EXPECT_EQ(r.CurrentStepDef(), nullptr);
  EXPECT_TRUE(r.AdvanceIfReady(clock_));  // stays approved
  auto deciding = r.DecidingSignature();
  ASSERT_TRUE(deciding);
  EXPECT_EQ(deciding->Tier, 2);

  auto st = r.AddSignature(Sig(2, "approve"), clock_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "request is not pending (status: approved)");
  // The refused signature was not stored.
  EXPECT_EQ(r.Signatures.size(), 2u);
}

TEST_F(ApprovalRequestTest, SignaturesThatDoNotAdvance) {
  ApprovalRequest r = New(2);
  // Stored all the same, because the step is not checked on adding. It does not count for step 1,
  // so the request stays where it is.
  ASSERT_TRUE(r.AddSignature(Sig(2, "approve"), clock_).ok());  // not the current step
  EXPECT_FALSE(r.AdvanceIfReady(clock_));
  // The comparison is case-sensitive. An unknown word is stored like any signature but neither
  // advances nor denies.
  ASSERT_TRUE(r.AddSignature(Sig(1, "Approve"), clock_).ok());  // not exactly "approve"
  ASSERT_TRUE(r.AddSignature(Sig(1, "yes"), clock_).ok());
  EXPECT_FALSE(r.AdvanceIfReady(clock_));
  EXPECT_EQ(r.CurrentStep, 1);
  EXPECT_EQ(r.GetStatus(), "pending");
  EXPECT_EQ(r.Signatures.size(), 3u);
  EXPECT_FALSE(r.DecidingSignature());
}

TEST_F(ApprovalRequestTest, ExpiryBoundary) {
  ApprovalRequest at_deadline = New(1);
  // The deadline itself still counts as in time.
  clock_.Set(at_deadline.ExpiresAt);
  EXPECT_TRUE(at_deadline.AddSignature(Sig(1, "approve"), clock_).ok());

  // The clock now stands at the first request's deadline, so it is set back before the second one
  // takes its creation time from it.
  clock_.Set(Time::FromUnix(1767225600));
  ApprovalRequest late = New(2);
  // One second past the 60 minutes that two steps allow.
  clock_.Set(late.ExpiresAt.Add(Duration::Seconds(1)));
  auto st = late.AddSignature(Sig(1, "approve"), clock_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "request has expired");
  // It is the refused call that marks the request expired, so the second attempt below meets the
  // status check and gets the other message.
  EXPECT_EQ(late.GetStatus(), "expired");
  EXPECT_EQ(late.CompletedAt, clock_.Now());
  EXPECT_TRUE(late.Signatures.empty());
  EXPECT_TRUE(late.IsComplete());
  for (const ChainStepState& s : late.ChainProgress()) EXPECT_EQ(s.State, "skipped");
  EXPECT_EQ(late.AddSignature(Sig(1, "approve"), clock_).error().message(), "request is not pending (status: expired)");
  // Both refusals are the request's state, not the caller's input.
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(late.AddSignature(Sig(1, "approve"), clock_).error().Kind(), base::ErrorKind::kConflict);
}

TEST_F(ApprovalRequestTest, DenyAtStepTwoOfThree) {
  ApprovalRequest r = New(3);
  // Ten and twenty seconds after the tests' base time, the second with a one-hour offset. They
  // differ from the clock, so the progress view can be seen to take its times from the signatures.
  const Time t_approve = Time::FromUnix(1767225610);
  const Time t_deny = Time::FromUnix(1767225620).In(3600);
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve", t_approve), clock_).ok());
  r.AdvanceIfReady(clock_);
  ASSERT_TRUE(r.AddSignature(Sig(2, "deny", t_deny), clock_).ok());
  EXPECT_EQ(r.GetStatus(), "denied");
  EXPECT_EQ(r.DeniedReason, "approver denied request");
  // The request's own completion time comes from the clock, not from the deny signature.
  EXPECT_EQ(r.CompletedAt, clock_.Now());
  EXPECT_EQ(r.Signatures.size(), 2u);
  EXPECT_FALSE(r.AdvanceIfReady(clock_));

  // A deny leaves the steps behind it as skipped, without a decision time, while the step approved
  // earlier keeps its state.
  const std::vector<ChainStepState> want = {
      {1, "s1", "Signer 1", "approved", t_approve},
      {2, "s2", "Signer 2", "denied", t_deny},
      {3, "s3", "Signer 3", "skipped", std::nullopt},
  };
  EXPECT_EQ(r.ChainProgress(), want);
  auto deciding = r.DecidingSignature();
  ASSERT_TRUE(deciding);
  EXPECT_EQ(deciding->Decision, "deny");
  EXPECT_EQ(deciding->Tier, 2);
}

TEST_F(ApprovalRequestTest, ChainProgressWhilePending) {
  ApprovalRequest r = New(3);
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve"), clock_).ok());
  r.AdvanceIfReady(clock_);
  auto progress = r.ChainProgress();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].State, "approved");
  // Waiting is the step whose turn it is; pending is a step not yet reached.
  EXPECT_EQ(progress[1].State, "waiting");
  EXPECT_FALSE(progress[1].DecidedAt);
  EXPECT_EQ(progress[2].State, "pending");

  // A later signature for the same step replaces an earlier one in the view.
  ApprovalRequest twice = New(2);
  ASSERT_TRUE(twice.AddSignature(Sig(2, "approve"), clock_).ok());
  // A deny ends the request even for a step that is not the current one. Step 1 was never decided,
  // so it shows as skipped.
  ASSERT_TRUE(twice.AddSignature(Sig(2, "deny"), clock_).ok());
  EXPECT_EQ(twice.ChainProgress()[1].State, "denied");
  EXPECT_EQ(twice.ChainProgress()[0].State, "skipped");  // terminal now
}

TEST_F(ApprovalRequestTest, HasTimedOutBoundary) {
  ApprovalRequest r = New(2);
  const Time start = r.StepStartedAt;
  EXPECT_FALSE(r.HasTimedOut(start.Add(kStep - Duration::Seconds(1))));
  // Exactly 30 minutes is not yet a timeout; one nanosecond more is.
  EXPECT_FALSE(r.HasTimedOut(start.Add(kStep)));
  EXPECT_TRUE(r.HasTimedOut(start.Add(kStep + Duration::Nanoseconds(1))));

  // The clock of step 2 starts when step 1 is approved.
  clock_.Advance(Duration::Minutes(20));
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve"), clock_).ok());
  r.AdvanceIfReady(clock_);
  // Step 2 began at minute 20 and runs to minute 50, so minute 31 is within its time although it
  // is past the limit of step 1.
  EXPECT_FALSE(r.HasTimedOut(start.Add(kStep + Duration::Minutes(1))));
  EXPECT_TRUE(r.HasTimedOut(clock_.Now().Add(kStep + Duration::Nanoseconds(1))));

  r.Deny("x", clock_);
  // A request that has ended no longer times out, however late it is.
  EXPECT_FALSE(r.HasTimedOut(start.Add(Duration::Hours(5))));

  ApprovalRequest no_rule = NewApprovalRequest("id", "dev", "h", "u", nullptr, clock_);
  // Without a rule there is no step and so no limit to exceed.
  EXPECT_FALSE(no_rule.HasTimedOut(clock_.Now().Add(Duration::Hours(5))));
}

TEST_F(ApprovalRequestTest, DenyOnTimeout) {
  ApprovalRequest r = New(2);
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve"), clock_).ok());
  r.AdvanceIfReady(clock_);
  // One minute more than the step is allowed, counted from the advance just above.
  clock_.Advance(Duration::Minutes(31));
  auto st = r.DenyOnTimeout("no response from the approver", clock_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, "denied");
  // The text joins the step number, the step's limit and the caller's words. It names the limit of
  // 30 minutes, not the 31 that passed.
  EXPECT_EQ(r.DeniedReason, "no approval at step 2 within 30m0s \u2014 no response from the approver");
  EXPECT_EQ(r.CompletedAt, clock_.Now());
  // A timeout ends the request without a signature, so no signature decided it. The approval of
  // step 1 does not count as one.
  EXPECT_FALSE(r.DecidingSignature());

  clock_.Advance(Duration::Minutes(1));
  auto again = r.DenyOnTimeout("no response from the approver", clock_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already terminal: denied");
  EXPECT_EQ(again.error().Kind(), base::ErrorKind::kConflict);
  // The second call was refused and left the completion time of the first, one minute before now.
  EXPECT_EQ(r.CompletedAt, clock_.Now().Add(-Duration::Minutes(1)));

  ApprovalRequest no_rule = NewApprovalRequest("id", "dev", "h", "u", nullptr, clock_);
  // No time has passed and the call still succeeds: it does not itself ask whether a timeout
  // occurred. With no step to take a limit from, the reason says 0s.
  ASSERT_TRUE(no_rule.DenyOnTimeout("r", clock_).ok());
  EXPECT_EQ(no_rule.DeniedReason, "no approval at step 1 within 0s \u2014 r");
}

TEST_F(ApprovalRequestTest, DenyOverridesApproved) {
  ApprovalRequest r = New(1);
  ASSERT_TRUE(r.AddSignature(Sig(1, "approve"), clock_).ok());
  ASSERT_TRUE(r.AdvanceIfReady(clock_));
  const Time approved_at = *r.CompletedAt;
  clock_.Advance(Duration::Seconds(3));
  // Deny replaces even an approval, for when something fails after it, such as the signing named
  // here. DenyOnTimeout by contrast refuses a request that has ended.
  r.Deny("CA sign failed: boom", clock_);
  EXPECT_EQ(r.GetStatus(), "denied");
  EXPECT_EQ(r.DeniedReason, "CA sign failed: boom");
  // The completion time moves to the moment of the denial.
  EXPECT_EQ(r.CompletedAt, approved_at.Add(Duration::Seconds(3)));
  // The stored approval must not be given as the deciding signature of a denied request.
  EXPECT_FALSE(r.DecidingSignature());  // no deny signature
  EXPECT_EQ(r.DenyOnTimeout("x", clock_).error().message(), "already terminal: denied");
}

TEST_F(ApprovalRequestTest, StepOutsideTheChainIsLeftAlone) {
  ApprovalRequest r = New(1);
  // Written straight into the field, since the methods would not bring a one-step chain to step 5.
  // The calls below must not index the chain with it.
  r.CurrentStep = 5;
  ASSERT_TRUE(r.AddSignature(Sig(5, "approve"), clock_).ok());
  EXPECT_FALSE(r.AdvanceIfReady(clock_));
  EXPECT_EQ(r.CurrentStep, 5);
  EXPECT_EQ(r.GetStatus(), "pending");
  EXPECT_EQ(r.CurrentStepDef(), nullptr);
  EXPECT_FALSE(r.HasTimedOut(clock_.Now().Add(Duration::Hours(1))));
  // The lower edge: steps count from 1, so 0 must not be turned into an index of -1.
  r.CurrentStep = 0;
  EXPECT_FALSE(r.AdvanceIfReady(clock_));
  EXPECT_EQ(r.CurrentStep, 0);

  ApprovalRequest no_rule = NewApprovalRequest("id", "dev", "h", "u", nullptr, clock_);
  // No steps at 30 minutes each give a deadline equal to the creation time.
  EXPECT_EQ(no_rule.ExpiresAt, clock_.Now());
  EXPECT_TRUE(no_rule.ChainProgress().empty());
  EXPECT_EQ(no_rule.CurrentStepDef(), nullptr);
}

// The decision check: only the step now waiting, from its own signer, once.
TEST_F(ApprovalRequestTest, CheckDecisionTakesOnlyTheWaitingStepsOwnSigner) {
  ApprovalRequest at_two = New(3);
  ASSERT_TRUE(at_two.AddSignature(Sig(1, "approve"), clock_));
  at_two.AdvanceIfReady(clock_);
  ASSERT_EQ(at_two.CurrentStep, 2);
  // The variants are copies, so changing them leaves at_two as it is for the other cases.
  ApprovalRequest decided = at_two;
  // Pushing directly gives the state between AddSignature and AdvanceIfReady, where step 2 is
  // still current but already has its decision.
  decided.Signatures.push_back(Sig(2, "approve"));  // stored, not yet advanced
  ApprovalRequest outside = at_two;
  // One past the three steps while still pending, so no step is waiting.
  outside.CurrentStep = 4;
  ApprovalRequest settled = at_two;
  settled.Deny("x", clock_);
  ApprovalSignature stranger = Sig(2, "approve");
  // s3 does belong to the chain, but to step 3. Being an approver of some other step is not
  // enough.
  stranger.ApproverKeyID = "s3";

  struct Case {
    std::string name;
    const ApprovalRequest* r;
    ApprovalSignature sig;
    std::string refusal;  // "" = taken
    DecisionRefused::Reason why = DecisionRefused::Reason::kBadDecision;
  };
  using R = DecisionRefused::Reason;
  // The last case also has a bad word and a wrong step, so its refusal shows that the status is
  // looked at first. Each of the other refusals has one thing wrong, which pins the reason to it.
  const std::vector<Case> cases = {
      {"approve at the waiting step", &at_two, Sig(2, "approve"), ""},
      {"deny at the waiting step", &at_two, Sig(2, "deny"), ""},
      {"neither approve nor deny", &at_two, Sig(2, "maybe"), "decision must be \"approve\" or \"deny\"", R::kBadDecision},
      {"an earlier step", &at_two, Sig(1, "approve"), "request req-1 is waiting at step 2, not step 1", R::kOtherStep},
      {"a later step", &at_two, Sig(3, "approve"), "request req-1 is waiting at step 2, not step 3", R::kOtherStep},
      {"another signer", &at_two, stranger, "signer s3 is not the approver of step 2", R::kNotTheApprover},
      {"a second decision", &decided, Sig(2, "deny"), "step 2 is already decided", R::kAlreadyDecided},
      {"no step waiting", &outside, Sig(4, "approve"), "request req-1 has no step waiting for a decision", R::kNoStepWaiting},
      // Settled: refused before anything else, in AddSignature's words.
      {"settled", &settled, Sig(9, "maybe"), "request is not pending (status: denied)", R::kSettled},
  };
  for (const Case& c : cases) {
    // Called through a pointer to const, so the check records nothing and several cases can use
    // the same request in turn.
    const Status st = c.r->CheckDecision(c.sig);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.refusal) << c.name;
      // The reason is also carried as a typed value, so callers can tell the cases apart without
      // reading the message.
      const auto* refused = st.error().As<DecisionRefused>();
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->Why, c.why) << c.name;
    }
  }
}

TEST_F(ApprovalRequestTest, CurrentStepDefSharesTheRulesEntry) {
  RulePtr rule = Chain(2);
  ApprovalRequest r = NewApprovalRequest("id", "dev", "h", "u", rule, clock_);
  auto step = r.CurrentStepDef();
  ASSERT_NE(step, nullptr);
  // Compares addresses, not contents: the step returned is the entry inside the rule, not a copy
  // of it.
  EXPECT_EQ(step.get(), &rule->ApprovalChain[0]);
  // The entry outlives the request and the engine's reference to the rule.
  rule.reset();
  // Drops the request's hold on the rule after the test's own, leaving step to keep the rule
  // alive. A plain pointer would dangle in the next check.
  r = ApprovalRequest();
  EXPECT_EQ(step->SignerID, "s1");
}

TEST_F(ApprovalRequestTest, CopyIsASnapshotSharingTheRule) {
  ApprovalRequest r = New(2);
  r.SourceIP = "10.0.0.1";
  ApprovalRequest copy = r;
  // Changing the original after the copy shows that status and signatures are separate in the two.
  ASSERT_TRUE(r.AddSignature(Sig(1, "deny"), clock_).ok());
  EXPECT_EQ(copy.GetStatus(), "pending");
  EXPECT_TRUE(copy.Signatures.empty());
  EXPECT_EQ(copy.SourceIP, "10.0.0.1");
  // The rule is the same object in both, so copying a request does not duplicate the chain.
  EXPECT_EQ(copy.Rule.get(), r.Rule.get());
  copy = r;
  EXPECT_EQ(copy.GetStatus(), "denied");
  EXPECT_EQ(copy.Signatures.size(), 1u);
  const ApprovalRequest& same = copy;  // through a reference: the compiler would flag copy = copy
  copy = same;  // self-assignment keeps the record
  EXPECT_EQ(copy.DeniedReason, "approver denied request");
}

TEST_F(ApprovalRequestTest, JSONFormAndRoundTrip) {
  clock_.Set(Time::FromUnix(1767225600));
  auto rule = std::make_shared<ConditionAccessRule>();
  rule->ID = "r-1";
  rule->Name = "n";
  rule->DeviceIDs = {"*"};
  rule->ServerID = "srv";
  rule->Principal = "root";
  rule->ApprovalChain = {{1, "s1", "A"}};
  rule->TTLSeconds = 3600;
  rule->CreatedAt = Time::FromUnix(1767225600);
  rule->UpdatedAt = Time::FromUnix(1767225600);
  ApprovalRequest r = NewApprovalRequest("req-1", "dev-1", "h.example", "root", rule, clock_);
  r.SourceIP = "10.0.0.1";
  const ApprovalSignature sig{.ApproverKeyID = "s1",
                              .Signature = {0xde, 0xad},
                              .Tier = 1,
                              .Decision = "deny",
                              .Timestamp = Time::FromUnix(1767225605).In(7200),
                              .SigVersion = "2"};
  // One and a half seconds, so completed_at shows how fractions are written: 00:00:01.5Z, with no
  // trailing zeros.
  clock_.Advance(Duration::Milliseconds(1500));
  ASSERT_TRUE(r.AddSignature(sig, clock_).ok());

  // The whole text is compared, so field order is fixed as well. The bytes de ad appear in base64
  // as 3q0=, and the signature's time, five seconds past midnight UTC, is written in its own zone
  // as 02:00:05+02:00.
  const std::string want =
      R"({"request_id":"req-1","requester_id":"dev-1","target_host":"h.example","target_user":"root",)"
      R"("source_ip":"10.0.0.1","rule":{"rule_id":"r-1","name":"n","device_ids":["*"],"source_network":"",)"
      R"("server_id":"srv","principal":"root","approval_chain":[{"step":1,"signer_id":"s1","signer_name":"A"}],)"
      R"("ttl_seconds":3600,"created_by":"","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"},)"
      R"("current_step":1,"status":"denied","signatures":[{"approver_key_id":"s1","signature":"3q0=","tier":1,)"
      R"("decision":"deny","timestamp":"2026-01-01T02:00:05+02:00","sig_version":"2"}],)"
      R"("created_at":"2026-01-01T00:00:00Z","step_started_at":"2026-01-01T00:00:00Z",)"
      R"("expires_at":"2026-01-01T00:30:00Z","completed_at":"2026-01-01T00:00:01.5Z",)"
      R"("denied_reason":"approver denied request"})";
  EXPECT_EQ(json::Encode(r), want);

  auto back = json::Decode<ApprovalRequest>(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding the decoded request again must give the same text, so no field is lost or altered on
  // the way in.
  EXPECT_EQ(json::Encode(*back), want);
  ASSERT_NE(back->Rule, nullptr);
  // Compared by value, because decoding builds a new rule object.
  EXPECT_EQ(*back->Rule, *rule);
  EXPECT_EQ(back->Signatures, std::vector<ApprovalSignature>{sig});
  // Decoding must keep the zone in which the signature's time was written and not turn it into
  // UTC.
  EXPECT_EQ(back->Signatures[0].Timestamp.OffsetSeconds(), 7200);

  auto no_rule = json::Decode<ApprovalRequest>(R"({"request_id":"x","rule":null,"status":"pending"})");
  ASSERT_TRUE(no_rule.ok());
  // A null rule is accepted and stays null when written again, instead of becoming an empty rule.
  EXPECT_EQ(no_rule->Rule, nullptr);
  EXPECT_NE(json::Encode(*no_rule).find(R"("rule":null)"), std::string::npos);

  auto bad = json::Decode<ApprovalRequest>(R"({"request_id":"x","rule":{"ttl_seconds":"long"}})");
  // A wrong type inside the nested rule fails the whole request, not just that field.
  EXPECT_FALSE(bad.ok());
}

TEST(ChainStepStateJSON, OmitRules) {
  ChainStepState s{.Step = 2, .SignerID = "s2", .State = "waiting"};
  // The empty name and the unset decision time are left out, not written as empty or null.
  EXPECT_EQ(json::Encode(s), R"({"step":2,"signer_id":"s2","state":"waiting"})");
  s.SignerName = "Bo";
  // The earliest Unix time is still a time that was set, so it must be written. Leaving it out
  // depends on there being no value, not on the value being zero.
  s.DecidedAt = Time::FromUnix(0);
  EXPECT_EQ(json::Encode(s),
            R"({"step":2,"signer_id":"s2","signer_name":"Bo","state":"waiting","decided_at":"1970-01-01T00:00:00Z"})");
  auto back = json::Decode<ChainStepState>(json::Encode(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace kovrin::core::access
