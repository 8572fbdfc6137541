/*
 * Carries out the approval state machine and turns its records into JSON and back. A decision goes
 * through three methods: CheckDecision only judges it, AddSignature stores it, and AdvanceIfReady
 * moves CurrentStep when the stored approval allows it. CurrentStep counts from 1 and also selects
 * the entry of the rule's chain, so it is range-checked before it is used as an index. Each method
 * that makes the status terminal sets CompletedAt as well. Two limits run side by side: ExpiresAt
 * bounds the whole request in AddSignature, while StepStartedAt bounds a single step in
 * HasTimedOut.
 */
#include "core/access/approval_request.h"

#include <map>
#include <utility>

#include "base/strings.h"

namespace kovrin::core::access {

namespace {

// The DeniedReason that AddSignature stores; Deny and DenyOnTimeout use their caller's text
// instead.
constexpr std::string_view kDeniedByApprover = "approver denied request";

// The time-out of the request's current step; zero outside the chain.
Duration StepTimeout(const ApprovalRequest& r) {
  // The null test comes first because the chain's size is read through Rule. An approved request
  // stands one past its last step, for example at 3 in a 2-step chain, and so has no time-out.
  if (!r.Rule || r.CurrentStep < 1 || r.CurrentStep > static_cast<int>(r.Rule->ApprovalChain.size())) return Duration();
  return r.Rule->ApprovalChain[static_cast<size_t>(r.CurrentStep - 1)].Timeout();
}

}  // namespace

bool IsTerminalStatus(std::string_view status) {
  // An empty or unknown status is neither terminal nor pending: AddSignature refuses such a
  // request, while DenyOnTimeout still denies it.
  return status == kStatusApproved || status == kStatusDenied || status == kStatusExpired;
}

// The match is exact, so "Approve" or an empty text is not a decision.
bool IsDecision(std::string_view decision) { return decision == kDecisionApprove || decision == kDecisionDeny; }

void WriteJSON(json::Writer& w, const ApprovalSignature& s) {
  w.BeginObject();
  w.Field("approver_key_id", s.ApproverKeyID);
  w.Field("signature", s.Signature);
  w.Field("tier", s.Tier);
  w.Field("decision", s.Decision);
  w.Field("timestamp", s.Timestamp);
  w.FieldOmitEmpty("sig_version", s.SigVersion);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ApprovalSignature& s) {
  r.Field("approver_key_id", s.ApproverKeyID);
  r.Field("signature", s.Signature);
  r.Field("tier", s.Tier);
  r.Field("decision", s.Decision);
  r.Field("timestamp", s.Timestamp);
  r.Field("sig_version", s.SigVersion);
}

void WriteJSON(json::Writer& w, const ChainStepState& s) {
  w.BeginObject();
  w.Field("step", s.Step);
  w.Field("signer_id", s.SignerID);
  w.FieldOmitEmpty("signer_name", s.SignerName);
  w.Field("state", s.State);
  w.FieldOmitEmpty("decided_at", s.DecidedAt);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ChainStepState& s) {
  r.Field("step", s.Step);
  r.Field("signer_id", s.SignerID);
  r.Field("signer_name", s.SignerName);
  r.Field("state", s.State);
  r.Field("decided_at", s.DecidedAt);
}

ApprovalRequest NewApprovalRequest(std::string request_id, std::string requester_id, std::string target_host,
                                   std::string target_user, RulePtr rule, const Clock& clock) {
  // One reading of the clock serves all the times below, so the first step and the whole request
  // start at the same instant.
  const Time now = clock.Now();
  Duration total;
  // The sum has to be taken before rule is moved into the request. Two steps of 30 minutes give an
  // ExpiresAt 60 minutes after CreatedAt; without a rule the sum stays zero and both times are
  // equal.
  if (rule) {
    for (const ApprovalStep& s : rule->ApprovalChain) total += s.Timeout();
  }
  ApprovalRequest r;
  r.RequestID = std::move(request_id);
  r.RequesterID = std::move(requester_id);
  r.TargetHost = std::move(target_host);
  r.TargetUser = std::move(target_user);
  r.Rule = std::move(rule);
  // Set even without a rule or with an empty chain. CurrentStepDef then returns nullptr and
  // AdvanceIfReady returns false, so such a request stays pending.
  r.CurrentStep = 1;
  r.Status = std::string(kStatusPending);
  r.CreatedAt = now;
  r.StepStartedAt = now;
  r.ExpiresAt = now.Add(total);
  return r;
}

Status ApprovalRequest::AddSignature(const ApprovalSignature& signature, const Clock& clock) {
  // Tested before the time, so a request that was denied earlier keeps its denial after ExpiresAt
  // instead of turning expired.
  if (Status != kStatusPending) {
    return Error::Of(base::ErrorKind::kConflict, StrCat("request is not pending (status: ", Status, ")"));
  }
  const Time now = clock.Now();
  // The comparison is strict: a decision at exactly ExpiresAt is still taken.
  if (now.After(ExpiresAt)) {
    Status = std::string(kStatusExpired);
    CompletedAt = now;
    return Error::Of(base::ErrorKind::kConflict, "request has expired");
  }
  // A denial settles the request at once, while an approval leaves it pending until AdvanceIfReady
  // is called.
  if (signature.Decision == kDecisionDeny) {
    Status = std::string(kStatusDenied);
    DeniedReason = std::string(kDeniedByApprover);
    CompletedAt = now;
  }
  // A denial is stored too, since DecidingSignature and ChainProgress look for it here.
  Signatures.push_back(signature);
  return Ok();
}

Status ApprovalRequest::CheckDecision(const ApprovalSignature& sig) const {
  using Reason = DecisionRefused::Reason;
  const auto refuse = [](Reason why, std::string text) {
    // A Reason without a branch of its own here is reported as a conflict.
    const base::ErrorKind kind = why == Reason::kBadDecision       ? base::ErrorKind::kInvalid
                                 : why == Reason::kNotTheApprover ? base::ErrorKind::kForbidden
                                                                  : base::ErrorKind::kConflict;
    return Error::WithDetail(std::move(text), std::make_shared<DecisionRefused>(why)).WithKind(kind);
  };
  // The order of the tests decides which reason the caller sees. A repeated approval of step 1
  // that arrives while step 2 waits is refused as kOtherStep, not as kAlreadyDecided.
  if (Status != kStatusPending) return refuse(Reason::kSettled, StrCat("request is not pending (status: ", Status, ")"));
  if (!IsDecision(sig.Decision)) {
    return refuse(Reason::kBadDecision,
                  StrCat("decision must be ", Quote(kDecisionApprove), " or ", Quote(kDecisionDeny)));
  }
  auto step = CurrentStepDef();
  // The signer test below reads through step, so it must be known to exist first.
  if (!step) return refuse(Reason::kNoStepWaiting, StrCat("request ", RequestID, " has no step waiting for a decision"));
  if (sig.Tier != CurrentStep) {
    return refuse(Reason::kOtherStep,
                  StrCat("request ", RequestID, " is waiting at step ", CurrentStep, ", not step ", sig.Tier));
  }
  if (sig.ApproverKeyID != step->SignerID) {
    return refuse(Reason::kNotTheApprover,
                  StrCat("signer ", sig.ApproverKeyID, " is not the approver of step ", CurrentStep));
  }
  // Catches a second decision that arrives after AddSignature but before AdvanceIfReady, when
  // CurrentStep has not moved and the tests above still pass.
  for (const ApprovalSignature& s : Signatures) {
    if (s.Tier == CurrentStep) return refuse(Reason::kAlreadyDecided, StrCat("step ", CurrentStep, " is already decided"));
  }
  return Ok();
}

bool ApprovalRequest::AdvanceIfReady(const Clock& clock) {
  if (Status != kStatusPending) return Status == kStatusApproved;
  const int steps = Rule ? static_cast<int>(Rule->ApprovalChain.size()) : 0;
  // Outside the chain there is no step to approve: leave the request alone.
  if (CurrentStep < 1 || CurrentStep > steps) return false;
  bool approved_here = false;
  for (const ApprovalSignature& s : Signatures) {
    if (s.Tier == CurrentStep && s.Decision == kDecisionApprove) {
      approved_here = true;
      break;
    }
  }
  if (!approved_here) return false;
  const Time now = clock.Now();
  // One call moves at most one step, even if an approval for the next one is already stored. In a
  // 2-step chain the first call goes from 1 to 2 and returns false; the second goes from 2 to 3,
  // past the end, and approves.
  ++CurrentStep;
  if (CurrentStep > steps) {
    Status = std::string(kStatusApproved);
    CompletedAt = now;
    return true;
  }
  // Without this restart HasTimedOut would count the previous step's waiting time against the new
  // step.
  StepStartedAt = now;
  return false;
}

void ApprovalRequest::Deny(std::string_view reason, const Clock& clock) {
  Status = std::string(kStatusDenied);
  DeniedReason = std::string(reason);
  CompletedAt = clock.Now();
}

Result<ApprovalStatus> ApprovalRequest::DenyOnTimeout(std::string_view reason, const Clock& clock) {
  // Only the status is tested. Whether the step's time has run out is for HasTimedOut to say and
  // is not checked again here.
  if (IsComplete()) return Error::Of(base::ErrorKind::kConflict, StrCat("already terminal: ", Status));
  DeniedReason =
      StrCat("no approval at step ", CurrentStep, " within ", StepTimeout(*this).String(), " \u2014 ", reason);
  Status = std::string(kStatusDenied);
  CompletedAt = clock.Now();
  return Status;
}

std::optional<ApprovalSignature> ApprovalRequest::DecidingSignature() const {
  if (Status == kStatusDenied) {
    for (auto it = Signatures.rbegin(); it != Signatures.rend(); ++it) {
      if (it->Decision == kDecisionDeny) return *it;
    }
    // Deny and DenyOnTimeout store no signature, so a request they denied may hold approvals only
    // and then has no deciding signature.
    return std::nullopt;
  }
  if (Status == kStatusApproved && !Signatures.empty()) return Signatures.back();
  return std::nullopt;
}

std::vector<ChainStepState> ApprovalRequest::ChainProgress() const {
  std::vector<ChainStepState> out;
  if (!Rule) return out;
  std::map<int, const ApprovalSignature*> by_step;  // a later signature for a step replaces an earlier one
  // The map points into Signatures, which must not change while by_step is in use.
  for (const ApprovalSignature& s : Signatures) by_step[s.Tier] = &s;
  // In a 3-step chain denied at step 2 the states are approved, denied, skipped; while step 2 is
  // still waiting they are approved, waiting, pending.
  const bool terminal = IsComplete();
  out.reserve(Rule->ApprovalChain.size());
  for (const ApprovalStep& step : Rule->ApprovalChain) {
    ChainStepState st{.Step = step.Step, .SignerID = step.SignerID, .SignerName = step.SignerName};
    // Looks up the number held in the step, whereas CurrentStepDef goes by position. The two agree
    // as long as the chain is numbered 1, 2, 3 in order.
    if (auto it = by_step.find(step.Step); it != by_step.end()) {
      st.State = it->second->Decision == kDecisionDeny ? "denied" : "approved";
      st.DecidedAt = it->second->Timestamp;
    } else if (terminal) {
      st.State = "skipped";
    } else if (step.Step == CurrentStep) {
      st.State = "waiting";
    } else {
      st.State = step.Step < CurrentStep ? "skipped" : "pending";
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::shared_ptr<const ApprovalStep> ApprovalRequest::CurrentStepDef() const {
  if (!Rule || CurrentStep < 1 || CurrentStep > static_cast<int>(Rule->ApprovalChain.size())) return nullptr;
  // The returned pointer shares ownership of the whole rule while pointing at one entry, so the
  // step outlives this request if need be.
  return std::shared_ptr<const ApprovalStep>(Rule, &Rule->ApprovalChain[static_cast<size_t>(CurrentStep - 1)]);
}

bool ApprovalRequest::HasTimedOut(Time now) const {
  if (Status != kStatusPending) return false;
  const Duration timeout = StepTimeout(*this);
  // A zero time-out means no limit; without the first test a request outside the chain would count
  // as timed out just after StepStartedAt.
  return timeout > Duration() && now.After(StepStartedAt.Add(timeout));
}

bool ApprovalRequest::IsComplete() const { return IsTerminalStatus(Status); }

ApprovalStatus ApprovalRequest::GetStatus() const { return Status; }

void WriteJSON(json::Writer& w, const ApprovalRequest& r) {
  w.BeginObject();
  w.Field("request_id", r.RequestID);
  w.Field("requester_id", r.RequesterID);
  w.Field("target_host", r.TargetHost);
  w.Field("target_user", r.TargetUser);
  w.FieldOmitEmpty("source_ip", r.SourceIP);
  w.Field("rule", r.Rule);
  w.Field("current_step", r.CurrentStep);
  w.Field("status", r.Status);
  w.FieldArray("signatures", r.Signatures);
  w.Field("created_at", r.CreatedAt);
  // Stored so that HasTimedOut can still measure the current step once the request is read back.
  w.Field("step_started_at", r.StepStartedAt);
  w.Field("expires_at", r.ExpiresAt);
  w.FieldOmitEmpty("completed_at", r.CompletedAt);
  w.FieldOmitEmpty("denied_reason", r.DeniedReason);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ApprovalRequest& out) {
  r.Field("request_id", out.RequestID);
  r.Field("requester_id", out.RequesterID);
  r.Field("target_host", out.TargetHost);
  r.Field("target_user", out.TargetUser);
  r.Field("source_ip", out.SourceIP);
  // A missing or null rule leaves out.Rule as it was. Otherwise the rule is read into a new object
  // and installed only if the reader reports no error, so a partly read rule is not kept.
  if (const json::Value* v = r.Find("rule"); v != nullptr && !v->is_null()) {
    auto rule = std::make_shared<ConditionAccessRule>();
    r.Read(*v, *rule, "rule");
    if (r.ok()) out.Rule = std::move(rule);
  }
  r.Field("current_step", out.CurrentStep);
  r.Field("status", out.Status);
  r.Field("signatures", out.Signatures);
  r.Field("created_at", out.CreatedAt);
  r.Field("step_started_at", out.StepStartedAt);
  r.Field("expires_at", out.ExpiresAt);
  r.Field("completed_at", out.CompletedAt);
  r.Field("denied_reason", out.DeniedReason);
}

}  // namespace kovrin::core::access
