// A certificate request travelling through the approval chain of the rule
// that matched it, and the state machine that moves it:
//
//   pending --AddSignature(deny)-----------------------------> denied
//   pending --AddSignature after ExpiresAt (error)-----------> expired
//   pending --AdvanceIfReady, approval for the last step-----> approved
//   pending --AdvanceIfReady, approval for an earlier step---> pending, next step
//   pending --DenyOnTimeout---------------------------------> denied
//   any     --Deny-------------------------------------------> denied
//
// "approved", "denied" and "expired" are terminal; only Deny leaves a
// terminal status (an approved request whose signing failed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/access/rule.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::access {

// "pending", "approved", "denied" or "expired".
using ApprovalStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusDenied = "denied";
inline constexpr std::string_view kStatusExpired = "expired";

// Approved, denied or expired.
bool IsTerminalStatus(std::string_view status);

inline constexpr std::string_view kDecisionApprove = "approve";
inline constexpr std::string_view kDecisionDeny = "deny";

// "approve" or "deny".
bool IsDecision(std::string_view decision);

// One approver's signed decision.
struct ApprovalSignature {
  std::string ApproverKeyID;  // signer id of the approver
  Bytes Signature;  // over the approval text
  int Tier = 0;  // the STEP NUMBER this decision answers (JSON "tier"), not an ApprovalTier
  std::string Decision;  // "approve" or "deny"
  Time Timestamp;  // the time the phone put into the signed text
  std::string SigVersion;  // "" for approval texts of version 1, "2" for version 2
  bool operator==(const ApprovalSignature&) const = default;
};

// Why ApprovalRequest::CheckDecision refused a decision, so that a caller
// answering with its own text finds the case: err.As<DecisionRefused>().
class DecisionRefused final : public ErrorDetail {
 public:
  enum class Reason { kSettled, kBadDecision, kNoStepWaiting, kOtherStep, kNotTheApprover, kAlreadyDecided };
  explicit DecisionRefused(Reason why) : Why(why) {}
  Reason Why;
};

// One chain step as phones and admins see it.
struct ChainStepState {
  int Step = 0;
  std::string SignerID;
  std::string SignerName;
  std::string State;  // "approved", "denied", "waiting", "pending" or "skipped"
  std::optional<Time> DecidedAt;
  bool operator==(const ChainStepState&) const = default;
};

void WriteJSON(json::Writer& w, const ApprovalSignature& s);
void ReadJSON(json::ObjectReader& r, ApprovalSignature& s);
void WriteJSON(json::Writer& w, const ChainStepState& s);
void ReadJSON(json::ObjectReader& r, ChainStepState& s);

// The request record: a plain value, not safe to change while another thread
// reads it. It is shared only as an immutable snapshot
// (std::shared_ptr<const ApprovalRequest>, handed out by the state store) and
// changed only on a private copy, which the state store's UpdateRequest makes
// and installs; so none of the methods below needs a lock. Copies share the
// Rule, which is never changed. The state store keeps requests in memory or
// as JSON (WriteJSON/ReadJSON).
struct ApprovalRequest {
  std::string RequestID;
  std::string RequesterID;  // enrolled device (or signer) that asked
  std::string TargetHost;
  std::string TargetUser;  // principal
  std::string SourceIP;
  RulePtr Rule;  // the matched rule, shared with the engine's rule list
  int CurrentStep = 0;  // step now waiting, from 1; one past the last once approved
  ApprovalStatus Status;
  std::vector<ApprovalSignature> Signatures;  // in the order received
  Time CreatedAt;
  Time StepStartedAt;  // when the current step began waiting
  Time ExpiresAt;  // CreatedAt plus the sum of the steps' time-outs
  std::optional<Time> CompletedAt;  // set when the status becomes terminal
  std::string DeniedReason;

  // Records one decision on a pending request. Errors (the signature not
  // kept): "request is not pending (status: %s)"; "request has expired" when
  // the clock is past ExpiresAt, which also turns this record expired (as the
  // change of an UpdateRequest it is dropped whole with the error). A "deny"
  // denies the request ("approver denied request"); any other decision is only
  // stored. Neither the step number nor the approver is checked here.
  [[nodiscard]] base::Status AddSignature(const ApprovalSignature& signature, const Clock& clock = base::SystemClock());

  // Whether `signature` may be taken now as the decision of the step waiting:
  // refused when the request is settled ("request is not pending (status:
  // %s)", as AddSignature says), its decision is neither "approve" nor "deny"
  // ("decision must be "approve" or "deny""), no step is waiting ("request %s
  // has no step waiting for a decision"), it answers another step ("request %s
  // is waiting at step %d, not step %d"), comes from another signer than the
  // step's ("signer %s is not the approver of step %d") or the step already
  // has a decision ("step %d is already decided"); each refusal carries its
  // DecisionRefused. The time is not read: AddSignature refuses a late one.
  // Checked on the stored request inside its update, so a retried or
  // duplicated message and a late answer from an earlier step change
  // nothing, on every gateway; a check on an earlier copy can only refuse
  // early.
  [[nodiscard]] base::Status CheckDecision(const ApprovalSignature& signature) const;

  // Moves a pending request past its current step when some signature for
  // that step says exactly "approve": to the next step (whose clock starts
  // now) or, after the last step, to approved. Returns whether the request is
  // approved; a non-pending request only reports that.
  bool AdvanceIfReady(const Clock& clock = base::SystemClock());

  // Denies the request with `reason`, whatever its status.
  void Deny(std::string_view reason, const Clock& clock = base::SystemClock());

  // Denies a non-terminal request whose step ran out, with the reason
  // "no approval at step %d within %s — %s" (step, step time-out, `reason`),
  // and returns "denied". A terminal request is left as it is:
  // "already terminal: %s".
  [[nodiscard]] Result<ApprovalStatus> DenyOnTimeout(std::string_view reason, const Clock& clock = base::SystemClock());

  // The decision that ended the request: the last "deny" of a denied request,
  // the last signature of an approved one; nullopt otherwise.
  std::optional<ApprovalSignature> DecidingSignature() const;

  // One entry per step of the rule's chain (none without a rule).
  std::vector<ChainStepState> ChainProgress() const;

  // The rule's step for CurrentStep, or nullptr when CurrentStep lies outside
  // the chain. The entry is the rule's own (kept alive by the pointer) and
  // must not be changed.
  std::shared_ptr<const ApprovalStep> CurrentStepDef() const;

  // Pending, with a current step, and `now` is after StepStartedAt plus the
  // step's time-out. ExpiresAt plays no part.
  bool HasTimedOut(Time now) const;

  bool IsComplete() const;
  ApprovalStatus GetStatus() const;
};

// A new pending request at step 1: CreatedAt and StepStartedAt now,
// ExpiresAt now plus 30 minutes per chain step, no signatures.
ApprovalRequest NewApprovalRequest(std::string request_id, std::string requester_id, std::string target_host,
                                   std::string target_user, RulePtr rule, const Clock& clock = base::SystemClock());

// Members in field order; "source_ip", "completed_at" and "denied_reason"
// left out when empty, "signatures" always an array, "rule" null when absent.
void WriteJSON(json::Writer& w, const ApprovalRequest& r);
void ReadJSON(json::ObjectReader& r, ApprovalRequest& out);

}  // namespace kovrin::core::access
