/*
 * Builds the ledger entries that record a request's creation, decisions and failures, and reads
 * such entries back into facts and outcomes. Each entry wraps a small JSON payload whose writer
 * and reader must agree on member names, since a failure's cause is recognised from the members
 * present. Reading is lenient: a member of the wrong type is ignored, and a payload that cannot be
 * read counts as an empty one. RequestOutcomes gathers entries through Note, and Outcome answers
 * from what has been noted so far.
 */
#include "core/access/request_trail.h"

#include <limits>
#include <utility>

#include "base/strings.h"

namespace kovrin::core::access {

namespace {

// Actor names for entries that no device or approver signed; see RequestFailedEntry.
constexpr std::string_view kSystem = "system";
constexpr std::string_view kCA = "ca";
// Both written to and matched against the "timeout" member. If either text changed, entries
// already stored under the old one would no longer be read as time-outs.
constexpr std::string_view kTimeoutStep = "step";
constexpr std::string_view kTimeoutSigning = "signing";

// Go's quoted form is JSON for every text except those holding control
// characters, invalid UTF-8 or non-printable characters beyond the BMP, for
// which it writes \a, \v, \x or \U escapes. The ledger takes only JSON
// payloads, so such a text (a CA's error message, say) is written as a JSON
// string instead of losing its entry.
std::string FailureQuote(std::string_view s) {
  std::string q = Quote(s);
  // Stops one short of the end because the body reads the character after a backslash.
  for (size_t i = 0; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') continue;
    // Steps over the escaped character too, so an escaped backslash followed by a plain letter a
    // is not mistaken for the \a escape.
    const char e = q[++i];
    if (e == 'a' || e == 'v' || e == 'x' || e == 'U') return json::QuoteString(s);
  }
  return q;
}

void QuotedField(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  // The value already has its quotes and escapes, so it goes out raw; Field would be given
  // unquoted text.
  w.Raw(FailureQuote(value));
}

// Lenient member reads: a member of another type leaves the field as it was.
void Text(const json::ObjectReader& r, std::string_view key, std::string& out) {
  const json::Value* v = r.Find(key);
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
}

void Number(const json::ObjectReader& r, std::string_view key, int& out) {
  const json::Value* v = r.Find(key);
  if (v == nullptr || !v->is_number_integer()) return;
  // Large unsigned values need their own branch: read as int64_t, 18446744073709551615 would
  // become -1 and pass the range test below. A value that does not fit an int is dropped, not cut
  // down, so 4294967297 does not turn into 1.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) out = static_cast<int>(n);
    return;
  }
  const auto n = v->get<int64_t>();
  if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) out = static_cast<int>(n);
}

bool Has(const json::ObjectReader& r, std::string_view key) { return r.Find(key) != nullptr; }

}  // namespace

// ---- payloads

void WriteJSON(json::Writer& w, const RequestCreated& c) {
  w.BeginObject();
  w.Field("device_key", c.DeviceKey);
  w.Field("server_group", c.ServerGroup);
  w.Field("target_host", c.TargetHost);
  w.Field("target_user", c.TargetUser);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, RequestCreated& c) {
  Text(r, "device_key", c.DeviceKey);
  Text(r, "server_group", c.ServerGroup);
  Text(r, "target_host", c.TargetHost);
  Text(r, "target_user", c.TargetUser);
}

void WriteJSON(json::Writer& w, const RequestDecision& d) {
  w.BeginObject();
  w.Field("decision", d.Decision);
  w.Field("signer_name", d.SignerName);
  w.Field("step", d.Step);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, RequestDecision& d) {
  Text(r, "decision", d.Decision);
  Text(r, "signer_name", d.SignerName);
  Number(r, "step", d.Step);
}

RequestFailed RequestFailed::MissingKey() {
  return RequestFailed{.Why = Cause::kMissingKey, .Status = "failed", .Reason = "missing ephemeral pubkey"};
}

// Leaves Status and Reason unset; Outcome then answers "failed" and Explanation falls back to the
// error text.
RequestFailed RequestFailed::CASign(std::string error, const ApprovalRequest& request) {
  return RequestFailed{.Why = Cause::kCASign,
                       .Error = std::move(error),
                       .TargetHost = request.TargetHost,
                       .Principal = request.TargetUser,
                       .DeviceKey = request.RequesterID};
}

// Copies Status and DeniedReason as they stand, so the request must already have been denied, as
// DenyOnTimeout does, for the entry to show the final status and reason. The step is passed
// separately from the request.
RequestFailed RequestFailed::StepTimeout(int step, const ApprovalRequest& request) {
  return RequestFailed{
      .Why = Cause::kStepTimeout, .Status = request.Status, .Reason = request.DeniedReason, .Step = step};
}

RequestFailed RequestFailed::SigningTimeout(const ApprovalRequest& request) {
  return RequestFailed{.Why = Cause::kSigningTimeout, .Status = request.Status, .Reason = request.DeniedReason};
}

std::string RequestFailed::Outcome() const { return Status.empty() ? "failed" : Status; }

std::string RequestFailed::Explanation() const { return Reason.empty() ? Error : Reason; }

void WriteJSON(json::Writer& w, const RequestFailed& f) {
  w.BeginObject();
  // Each cause writes its own set of members, and no member names the cause itself. ReadJSON
  // infers it from "timeout" and "error", so a new cause needs a mark that the reader can tell
  // apart.
  switch (f.Why) {
    case RequestFailed::Cause::kMissingKey:
      QuotedField(w, "status", f.Status);
      QuotedField(w, "reason", f.Reason);
      break;
    case RequestFailed::Cause::kCASign:
      QuotedField(w, "error", f.Error);
      QuotedField(w, "target_host", f.TargetHost);
      QuotedField(w, "principal", f.Principal);
      QuotedField(w, "device_key", f.DeviceKey);
      break;
    case RequestFailed::Cause::kStepTimeout:
      QuotedField(w, "timeout", kTimeoutStep);
      w.Field("step", f.Step);
      QuotedField(w, "status", f.Status);
      QuotedField(w, "reason", f.Reason);
      break;
    case RequestFailed::Cause::kSigningTimeout:
      QuotedField(w, "timeout", kTimeoutSigning);
      QuotedField(w, "status", f.Status);
      QuotedField(w, "reason", f.Reason);
      break;
  }
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, RequestFailed& f) {
  std::string timeout;
  Text(r, "timeout", timeout);
  // The order matters only for payloads holding both marks: "timeout" wins over "error". The
  // presence of "error" is enough, so a signing failure with an empty message is still recognised.
  if (timeout == kTimeoutStep) {
    f.Why = RequestFailed::Cause::kStepTimeout;
  } else if (timeout == kTimeoutSigning) {
    f.Why = RequestFailed::Cause::kSigningTimeout;
  } else if (Has(r, "error")) {
    f.Why = RequestFailed::Cause::kCASign;
  } else {
    // What is left when neither mark is found, which includes payloads of other kinds, such as
    // that of a create entry.
    f.Why = RequestFailed::Cause::kMissingKey;
  }
  // Members are read whatever the cause; those the payload lacks keep their former values.
  Text(r, "status", f.Status);
  Text(r, "reason", f.Reason);
  Number(r, "step", f.Step);
  Text(r, "error", f.Error);
  Text(r, "target_host", f.TargetHost);
  Text(r, "principal", f.Principal);
  Text(r, "device_key", f.DeviceKey);
}

// ---- entries

ledger::NewEntryParams RequestCreatedEntry(std::string_view request_id, const RequestCreated& created,
                                           std::string_view actor_role, Bytes signature, Time signed_at) {
  ledger::NewEntryParams p;
  p.Action = std::string(kTrailCreate);
  p.ResourceType = std::string(kTrailSession);
  p.ResourceID = std::string(request_id);
  p.Payload = json::Encode(created);
  // The device is both the actor and the signer, so its key appears here, in the payload and in
  // the signature. ReadSessionEntry relies on this when the payload has no device key.
  p.ActorKeyID = created.DeviceKey;
  p.ActorRole = std::string(actor_role);
  // Copies p.ActorRole, which therefore has to be set first.
  p.Signatures.push_back(ledger::Signature{
      .CertFingerprint = created.DeviceKey, .Role = p.ActorRole, .Sig = std::move(signature), .SignedAt = signed_at});
  return p;
}

ledger::NewEntryParams DecisionEntry(std::string_view request_id, const ApprovalSignature& signature,
                                     std::string signer_name, std::string_view role) {
  ledger::NewEntryParams p;
  p.Action = std::string(kTrailUpdate);
  p.ResourceType = std::string(kTrailApproval);
  p.ResourceID = std::string(request_id);
  // The signature's Tier is the number of the step it answers, so it becomes the payload's step.
  p.Payload = json::Encode(
      RequestDecision{.Decision = signature.Decision, .SignerName = std::move(signer_name), .Step = signature.Tier});
  p.ActorKeyID = signature.ApproverKeyID;
  p.ActorRole = std::string(role);
  // SignedAt is the time from the signed decision, not the time at which the entry is made.
  p.Signatures.push_back(ledger::Signature{.CertFingerprint = signature.ApproverKeyID,
                                           .Role = p.ActorRole,
                                           .Sig = signature.Signature,
                                           .SignedAt = signature.Timestamp});
  return p;
}

ledger::NewEntryParams RequestFailedEntry(std::string_view request_id, const RequestFailed& failed) {
  ledger::NewEntryParams p;
  p.Action = std::string(kTrailUpdate);
  p.ResourceType = std::string(kTrailSession);
  p.ResourceID = std::string(request_id);
  p.Payload = json::Encode(failed);
  // Only a signing failure names the CA as actor; the role is the system's in either case. No
  // signature is added, as nobody signed a failure.
  p.ActorKeyID = std::string(failed.Why == RequestFailed::Cause::kCASign ? kCA : kSystem);
  p.ActorRole = std::string(kSystem);
  return p;
}

// ---- readers

SessionEntryFacts ReadSessionEntry(const ledger::LedgerEntry& e) {
  // Create and failure entries share one resource type, so the payload is read as both. Members
  // that belong to the other kind stay empty, and the choices below take whichever is filled.
  const auto created = ReadTrailPayload<RequestCreated>(e.Payload).value_or(RequestCreated{});
  const auto failed = ReadTrailPayload<RequestFailed>(e.Payload).value_or(RequestFailed{});
  SessionEntryFacts f;
  f.DeviceKey = created.DeviceKey.empty() ? e.ActorKeyID : created.DeviceKey;
  f.TargetHost = created.TargetHost;
  // A signing failure calls the user "principal" and a create entry calls it "target_user"; the
  // host has the same member name in both.
  f.Principal = failed.Principal.empty() ? created.TargetUser : failed.Principal;
  f.Error = failed.Error;
  return f;
}

void RequestOutcomes::Note(const ledger::LedgerEntry& e, bool newest_first) {
  if (e.ResourceType == kTrailSession && e.Action == kTrailUpdate) {
    const auto failed = ReadTrailPayload<RequestFailed>(e.Payload).value_or(RequestFailed{});
    RequestOutcome o{.Status = failed.Outcome(), .Reason = failed.Explanation()};
    // Either way the oldest update stands. With an older A and a newer B, newest first notes B and
    // then A, which overwrites it; oldest first notes A, and try_emplace then ignores B. The flag
    // must match the real order of the calls.
    if (newest_first) {
      updates_[e.ResourceID] = std::move(o);  // an older one replaces it
    } else {
      updates_.try_emplace(e.ResourceID, std::move(o));
    }
    return;
  }
  if (e.ResourceType == kTrailApproval) {
    // A denial is only a mark in a set, so neither order nor repetition matters. Approvals leave
    // no trace.
    if (ReadTrailPayload<RequestDecision>(e.Payload).value_or(RequestDecision{}).IsDeny()) denied_.insert(e.ResourceID);
  }
}

RequestOutcome RequestOutcomes::Outcome(const std::string& request_id) const {
  // A recorded update comes before a denial because it carries its own status and reason.
  if (auto it = updates_.find(request_id); it != updates_.end()) return it->second;
  if (denied_.contains(request_id)) return {"denied", ""};
  // The answer when neither a failure nor a denial was noted, also for an id never seen, so all
  // entries of the request have to be noted before asking.
  return {"signed", ""};
}

}  // namespace kovrin::core::access
