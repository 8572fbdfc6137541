// The certificate request's trail in the ledger: the entries written while a
// request lives, their payload records, one builder for each entry and the
// readers of what the trail tells once the engine no longer holds the request.
//
//   "CREATE" "session"   the client asked            RequestCreated
//   "UPDATE" "approval"  an approver decided a step  RequestDecision
//   "UPDATE" "session"   the request ended otherwise RequestFailed
//                        (no key, CA refusal, step or signing time-out)
//   "FAILED" "session"   written by older gateways; read only
//
// The ledger's hash chain covers the payload bytes, so each writer below
// gives byte for byte what the gateway has always written for its entry, and
// each reader takes the entries older gateways wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/time.h"
#include "core/access/approval_request.h"
#include "core/ledger/entry.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::access {

// Resource types and actions of the trail's entries.
inline constexpr std::string_view kTrailSession = "session";
inline constexpr std::string_view kTrailApproval = "approval";
inline constexpr std::string_view kTrailCreate = "CREATE";
inline constexpr std::string_view kTrailUpdate = "UPDATE";
inline constexpr std::string_view kTrailFailed = "FAILED";  // older writers only

// The payload of "CREATE" "session": members device_key, server_group,
// target_host, target_user, always written, in that order.
struct RequestCreated {
  std::string DeviceKey;  // key id of the device (or signer) that asked
  std::string ServerGroup;  // the target server's group id
  std::string TargetHost;
  std::string TargetUser;  // the principal
  bool operator==(const RequestCreated&) const = default;
};
void WriteJSON(json::Writer& w, const RequestCreated& c);
void ReadJSON(json::ObjectReader& r, RequestCreated& c);

// The payload of "UPDATE" "approval": members decision, signer_name, step,
// always written, in that order.
struct RequestDecision {
  std::string Decision;  // "approve" or "deny" as the approver sent it
  std::string SignerName;  // the approver's name as the rule or registry shows it; may be ""
  int Step = 0;  // the step the decision answers
  bool IsDeny() const { return Decision == kDecisionDeny; }
  bool operator==(const RequestDecision&) const = default;
};
void WriteJSON(json::Writer& w, const RequestDecision& d);
void ReadJSON(json::ObjectReader& r, RequestDecision& d);

// The payload of "UPDATE" "session" (and of an older "FAILED"): how a
// request ended without its certificate. Which members are written depends
// on the cause, each in this order:
//   kMissingKey      status, reason
//   kCASign          error, target_host, principal, device_key
//   kStepTimeout     timeout ("step"), step, status, reason
//   kSigningTimeout  timeout ("signing"), status, reason
// Texts are written in Go's quoted form where that is JSON (the form this
// entry has always had) and as JSON strings where it is not.
struct RequestFailed {
  enum class Cause { kMissingKey, kCASign, kStepTimeout, kSigningTimeout };
  Cause Why = Cause::kMissingKey;  // read back from the members present
  std::string Status;  // the request's status after the end ("failed" for a missing key)
  std::string Reason;
  int Step = 0;  // the step that ran out (kStepTimeout)
  std::string Error;  // the CA's error text (kCASign)
  std::string TargetHost;  // kCASign
  std::string Principal;  // kCASign
  std::string DeviceKey;  // kCASign

  // "missing ephemeral pubkey": no key was stored for the approved request.
  static RequestFailed MissingKey();
  // The CA refused to sign `request` with `error`.
  static RequestFailed CASign(std::string error, const ApprovalRequest& request);
  // `request` (now denied) ran out of time at `step`.
  static RequestFailed StepTimeout(int step, const ApprovalRequest& request);
  // `request` (now denied) got no certificate within the signing window.
  static RequestFailed SigningTimeout(const ApprovalRequest& request);

  // The outcome word: Status, or "failed" without one.
  std::string Outcome() const;
  // Why it ended: Reason, or the CA's Error without one.
  std::string Explanation() const;
  bool operator==(const RequestFailed&) const = default;
};
void WriteJSON(json::Writer& w, const RequestFailed& f);
void ReadJSON(json::ObjectReader& r, RequestFailed& f);

// The reader of a stored payload: nullopt for an empty payload or one that is
// not a JSON object. Lenient, as a ledger holds what every past writer wrote:
// a missing member, or one of another type, leaves its field empty.
template <class T>
std::optional<T> ReadTrailPayload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto v = json::Parse(payload);
  if (!v || !v->is_object()) return std::nullopt;
  T out{};
  json::ObjectReader r(*v);
  ReadJSON(r, out);
  return out;
}

// The entries. Each builder gives the one entry its writer appends.

// "CREATE" "session" by the asking device, with its signature over the
// request.
ledger::NewEntryParams RequestCreatedEntry(std::string_view request_id, const RequestCreated& created,
                                           std::string_view actor_role, Bytes signature, Time signed_at);

// "UPDATE" "approval": `signature` on `request_id`, by its approver holding
// `role` now ("" when unknown), shown as `signer_name`.
ledger::NewEntryParams DecisionEntry(std::string_view request_id, const ApprovalSignature& signature,
                                     std::string signer_name, std::string_view role);

// "UPDATE" "session" with role "system"; the actor is "ca" for a CA refusal
// and "system" otherwise.
ledger::NewEntryParams RequestFailedEntry(std::string_view request_id, const RequestFailed& failed);

// What any "session" entry of the trail says about its request, whichever of
// its writers wrote it: the asking device (the entry's actor when the payload
// names none), the target, the principal ("principal", else "target_user")
// and the CA's error.
struct SessionEntryFacts {
  std::string DeviceKey;
  std::string TargetHost;
  std::string Principal;
  std::string Error;
};
SessionEntryFacts ReadSessionEntry(const ledger::LedgerEntry& e);

// The outcome of a request that the engine no longer holds, as the trail
// tells it: "CREATE" alone reads as signed; the first "UPDATE" "session"
// after it says how it ended otherwise; an approver's "deny" reads as denied.
// Shared by the approval log and the analytics, so both tell the same story.
struct RequestOutcome {
  std::string Status;  // "signed", "denied", or RequestFailed::Outcome()
  std::string Reason;  // RequestFailed::Explanation(); "" otherwise
  bool operator==(const RequestOutcome&) const = default;
};

class RequestOutcomes {
 public:
  // Takes note of one entry read after (newer than) the "CREATE" entries it
  // will be asked about; entries of other kinds are ignored. Of several
  // "UPDATE" "session" entries of one request, the oldest one noted wins: it
  // is the one that ended the request. `newest_first`: entries arrive from
  // the newest down (else from the oldest up).
  void Note(const ledger::LedgerEntry& e, bool newest_first);
  // The outcome of a "CREATE" whose request the engine no longer holds.
  RequestOutcome Outcome(const std::string& request_id) const;

 private:
  std::unordered_map<std::string, RequestOutcome> updates_;
  std::unordered_set<std::string> denied_;
};

}  // namespace kovrin::core::access
