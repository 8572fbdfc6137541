// Access rules with their approval chains: validation, the canonical bytes a
// rule's issuer signs, and matching against a device, a source address and a
// principal. All functions are pure; only Validate changes its rule (it fills
// in the default lifetime).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/access/role.h"
#include "core/server/server.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::access {

// Most device ids one rule may name.
inline constexpr int kMaxDevicesPerRule = 5;
// Lifetime given to a rule whose TTLSeconds is not positive.
inline constexpr int64_t kDefaultRuleTTLSeconds = 3600;
// How long every chain step waits for its approver.
inline constexpr Duration kStepTimeout = Duration::Minutes(30);

// One step of a rule's approval chain.
struct ApprovalStep {
  int Step = 0;  // 1 for the first step
  std::string SignerID;  // the signer who must approve this step
  std::string SignerName;  // that signer's display name as stored with the rule

  // How long this step waits: kStepTimeout.
  Duration Timeout() const { return kStepTimeout; }
  bool operator==(const ApprovalStep&) const = default;
};

struct ConditionAccessRule {
  std::string ID;
  std::string Name;
  std::vector<std::string> DeviceIDs;  // 1 to 5 device ids, or "*" for any device
  std::string SourceNetwork;  // CIDR; "" or "*" for any source
  std::string ServerID;
  std::string Principal;
  std::vector<ApprovalStep> ApprovalChain;  // numbered 1, 2, ...
  int64_t TTLSeconds = 0;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  Bytes IssuerCert;
  Bytes IssuerSignature;  // over CanonicalBytes()

  // Checks the rule; the first failure is returned with its fixed text
  // ("rule_id is required", "device_ids: duplicate device \"*\"", ...). Sets
  // TTLSeconds to 3600 when it is not positive, before the source network is
  // checked.
  [[nodiscard]] Status Validate();

  // The compact JSON object of rule_id, name, device_ids, source_network,
  // server_id, principal, approval_chain (step, signer_id, signer_name) and
  // ttl_seconds, in exactly that order, escaped HTML-safe like every JSON the
  // gateway writes. The CA service checks IssuerSignature over these bytes,
  // so the form is fixed.
  [[nodiscard]] Result<Bytes> CanonicalBytes() const;

  // Some step names exactly this signer id.
  bool HasSigner(std::string_view signer_id) const;
  // The super_admin tier for chains of two or more steps, else the admin tier.
  ApprovalTier MaxTier() const;
  // Some entry is "*" or equals `device_id` exactly (case-sensitive).
  bool MatchesDevice(std::string_view device_id) const;
  // Some entry is "*".
  bool IsWildcard() const;
  // True for an empty or "*" network; otherwise whether the network parses
  // as a CIDR and contains the address. An address that does not parse never
  // matches a network. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are
  // matched as the IPv4 address they carry; an address in brackets
  // ("[::1]", as a peer address is shown) is read without them.
  bool MatchesSourceIP(std::string_view address) const;
  // Whether a certificate request falls under this rule: ServerID equals
  // `server_id` exactly, the device matches, the source address matches, and
  // Principal equals `principal` without regard to case (simple Unicode case
  // folding), tested in that order.
  bool MatchesRequest(std::string_view server_id, std::string_view device_id, std::string_view source_ip,
                      std::string_view principal) const;

  bool operator==(const ConditionAccessRule&) const = default;
};

void WriteJSON(json::Writer& w, const ApprovalStep& s);
void ReadJSON(json::ObjectReader& r, ApprovalStep& s);
void WriteJSON(json::Writer& w, const ConditionAccessRule& rule);
void ReadJSON(json::ObjectReader& r, ConditionAccessRule& rule);

// The rule lists of the engine share their records with the requests made
// from them; shared records are never changed.
using RulePtr = std::shared_ptr<const ConditionAccessRule>;
using RuleList = std::vector<RulePtr>;

// A signer id -> that signer's role text, or nullopt when the signer is not
// known. An empty function means no lookup.
using ApproverRoleLookup = std::function<std::optional<std::string>(std::string_view signer_id)>;

// With a lookup, checks every step's signer that the lookup knows: its role
// text must parse ("approval chain step %d: signer %s has unknown role %q")
// and must not be the user role ("approval chain step %d: signer %s holds the
// user role and cannot be an approver — assign it admin or above first").
// Unknown signers are skipped. Without a lookup there is no error.
[[nodiscard]] Status ValidateApprovers(const ConditionAccessRule& rule, const ApproverRoleLookup& lookup);

// The rules for which ValidateApprovers fails, in their given order; empty
// without a lookup. Absent entries are skipped.
RuleList RulesWithIneligibleApprovers(const RuleList& rules, const ApproverRoleLookup& lookup);

// A server id -> a copy of the server, or nullopt.
using ServerLookup = std::function<std::optional<server::Server>(std::string_view server_id)>;

struct DeviceServers {
  // Copies of the servers the device may ask for, in the order their rules
  // first name them; Principals holds the login names those rules grant:
  // the server's own ones first, in its order, then the others in rule order.
  std::vector<server::Server> Servers;
  // Server ids named by matching rules that the lookup does not know.
  std::vector<std::string> MissingServerIDs;
};

// The servers a device may reach through `rules` (wildcard rules included).
DeviceServers ServersForDevice(std::string_view device_id, const RuleList& rules, const ServerLookup& lookup);

}  // namespace kovrin::core::access
