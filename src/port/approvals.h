// The approval engine as the APIs see it: the rule list, certificate requests
// with their decisions, and the views phones and admins read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/access/approval_request.h"
#include "core/access/rule.h"
#include "json/writer.h"
#include "port/state_store.h"

namespace kovrin::port {

// One step of a request's approval chain in a view.
struct ChainEntryView {
  int64_t Step = 0;
  std::string SignerID;
  std::string SignerName;
  std::string State;              // "approved", "denied", "waiting", "pending" or "skipped"
  std::optional<Time> DecidedAt;  // only for a decided step
  bool operator==(const ChainEntryView&) const = default;
};

// A request as phones and admins see it.
struct ApprovalRequestView {
  std::string RequestID;
  std::string DeviceID;  // the requester
  std::string DeviceName;
  std::string DeviceHostname;
  std::string DeviceKeySource;
  std::string DeviceFallbackReason;
  std::string TargetHost;
  std::string TargetName;  // the server's display name
  std::string TargetUser;
  std::string SourceIP;
  int64_t Step = 0;      // the deciding step, else the waiting one, else the chain's last
  std::string SignerID;  // that step's signer; "" when no decision or waiting step names one
  std::string SignerName;
  std::vector<ChainEntryView> Chain;  // in chain order
  std::string Status;
  Time CreatedAt;
  Time ExpiresAt;
  // Both present only when the request has a 32-byte ephemeral key.
  std::optional<std::string> PublicKeyFP;
  std::optional<int64_t> ValidSeconds;
  bool operator==(const ApprovalRequestView&) const = default;
};

// Dictionaries: members in the byte order of their keys.
inline void WriteJSON(json::Writer& w, const ChainEntryView& e) {
  w.BeginObject();
  w.FieldOmitEmpty("decided_at", e.DecidedAt);
  w.Field("signer_id", e.SignerID);
  w.Field("signer_name", e.SignerName);
  w.Field("state", e.State);
  w.Field("step", e.Step);
  w.EndObject();
}

// "chain" is always a list and "chain_total" its length; "public_key_fp" and
// "valid_seconds" are left out when absent.
inline void WriteJSON(json::Writer& w, const ApprovalRequestView& v) {
  w.BeginObject();
  w.FieldArray("chain", v.Chain);
  w.Field("chain_total", static_cast<int64_t>(v.Chain.size()));
  w.Field("created_at", v.CreatedAt);
  w.Field("device_fallback_reason", v.DeviceFallbackReason);
  w.Field("device_hostname", v.DeviceHostname);
  w.Field("device_id", v.DeviceID);
  w.Field("device_key_source", v.DeviceKeySource);
  w.Field("device_name", v.DeviceName);
  w.Field("expires_at", v.ExpiresAt);
  w.FieldOmitEmpty("public_key_fp", v.PublicKeyFP);
  w.Field("request_id", v.RequestID);
  w.Field("signer_id", v.SignerID);
  w.Field("signer_name", v.SignerName);
  w.Field("source_ip", v.SourceIP);
  w.Field("status", v.Status);
  w.Field("step", v.Step);
  w.Field("target_host", v.TargetHost);
  w.Field("target_name", v.TargetName);
  w.Field("target_user", v.TargetUser);
  w.FieldOmitEmpty("valid_seconds", v.ValidSeconds);
  w.EndObject();
}

// What a version-2 approval text binds: the ephemeral key the certificate
// will be issued for and the lifetime the gateway will ask for.
struct KeyBinding {
  std::string Fingerprint;  // lower-case hex SHA-256 of the 32-byte key
  int64_t ValidSeconds = 0;
  bool operator==(const KeyBinding&) const = default;
};

// The live rule list, for readers. Safe to share between threads.
class RuleReader {
 public:
  virtual ~RuleReader() = default;
  // A new list holding the rules in match order; the records are shared and
  // never change.
  [[nodiscard]] virtual core::access::RuleList Rules() const = 0;
};

// Adding rules to the live list. The caller persists the rule itself.
class RuleSink {
 public:
  virtual ~RuleSink() = default;
  // Appends `rule` (never null) at the end of the match order.
  virtual void AddRule(core::access::RulePtr rule) = 0;
  // Removes the first rule with this id; the others keep their order (also
  // how an added rule that could not be saved is taken back).
  virtual void DeleteRule(std::string_view rule_id) = 0;
};

// Everything the client and phone API does with the engine. Safe to share
// between threads. Store failures come back as errors; error texts of
// SubmitRequest and ProcessApproval are meant for the client or phone that
// asked.
class Approvals : public RuleReader, public RuleSink {
 public:
  // The first rule with this id, or nullptr.
  [[nodiscard]] virtual core::access::RulePtr GetRule(std::string_view rule_id) const = 0;
  // Appends `rule` (never null) at the end of the match order unless a rule
  // already holds its id, in one step; false, and nothing changed, then.
  [[nodiscard]] virtual bool AddRuleIfAbsent(core::access::RulePtr rule) = 0;
  // Puts `rule` (never null) in the place of the first rule with its id, or
  // appends it when none has that id.
  virtual void UpdateRule(core::access::RulePtr rule) = 0;
  void DeleteRule(std::string_view rule_id) override = 0;
  // For the registry sync: UpdateRule with `rule` (DeleteRule of the id when
  // `rule` is null) only while `still(current)` holds for the first rule with
  // the id (nullptr when none), the look and the change in one step; true
  // when it changed something. `still` must not call back into the engine.
  virtual bool ReplaceRuleIf(std::string_view rule_id,
                             const std::function<bool(const core::access::ConditionAccessRule*)>& still,
                             core::access::RulePtr rule) = 0;

  // What a client asks for: its request id, the device asking, the server
  // (its registry id; empty for a host not registered) with the host name as
  // asked, the principal and the address it asked from.
  struct Submission {
    std::string_view RequestID;
    std::string_view DeviceID;
    std::string_view ServerID;
    std::string_view TargetHost;
    std::string_view Principal;
    std::string_view SourceIP;
  };
  // Matches the request against the rules (first match wins), stores the new
  // pending request and tells its first approver. Errors, nothing stored:
  // "system is frozen, cannot process new requests"; "unknown server %q —
  // not registered" (an empty server id; the host); "no access rule grants
  // device %s principal %q on server %s" (the device id cut to 16 bytes);
  // "store request: <cause>".
  [[nodiscard]] virtual Result<RequestPtr> SubmitRequest(const Submission& s) = 0;
  // Keeps the client's ephemeral public key for the certificate.
  [[nodiscard]] virtual Status StoreEphemeralKey(std::string_view request_id, ByteView key) = 0;
  // Applies one verified decision for the request's current step (the
  // caller has checked the signature, the approver and set the step as
  // Tier). The decision is refused, changing nothing, unless it answers the
  // step now waiting, comes from that step's signer and is the step's first;
  // errors: "request %s not found", "request is not pending (status: %s)",
  // "request has expired", the refusals above, store errors. On success the
  // decision is in the ledger before any event, push or signing starts.
  [[nodiscard]] virtual Status ProcessApproval(std::string_view request_id,
                                               const core::access::ApprovalSignature& signature) = 0;

  // The stored request, or nullptr.
  [[nodiscard]] virtual Result<RequestPtr> GetRequest(std::string_view request_id) = 0;
  // The signed certificate, or nullopt; a hit marks it fetched.
  [[nodiscard]] virtual Result<std::optional<Bytes>> GetSignedCert(std::string_view request_id) = 0;
  // The number of stored requests not yet approved, denied or expired.
  [[nodiscard]] virtual Result<int64_t> PendingCount() = 0;
  // The views of every stored request whose chain names the signer, whatever
  // its status.
  [[nodiscard]] virtual Result<std::vector<ApprovalRequestView>> PendingForSigner(std::string_view signer_id) = 0;
  // The view of the stored request, or nullopt.
  [[nodiscard]] virtual Result<std::optional<ApprovalRequestView>> RequestView(std::string_view request_id) = 0;
  // The binding of the request's ephemeral key; nullopt unless a key of
  // exactly 32 bytes is stored.
  [[nodiscard]] virtual Result<std::optional<KeyBinding>> ApprovalBinding(std::string_view request_id) = 0;
  // GetRequest and, for a stored request, ApprovalBinding together, each
  // with its own outcome; the engine reads both in one round trip of the
  // shared store. Error: GetRequest's.
  struct RequestAndBinding {
    RequestPtr request;  // nullptr: no such request (and no binding)
    Result<std::optional<KeyBinding>> binding = std::optional<KeyBinding>();
  };
  [[nodiscard]] virtual Result<RequestAndBinding> GetRequestAndBinding(std::string_view request_id) {
    auto request = GetRequest(request_id);
    if (!request) return request.error();
    RequestAndBinding out{.request = std::move(*request)};
    if (out.request != nullptr) out.binding = ApprovalBinding(request_id);
    return out;
  }
};

}  // namespace kovrin::port
