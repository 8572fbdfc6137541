/*
 * Validates, serialises and matches access rules, and works out which servers a device can reach
 * through them. Validate has to run before CanonicalBytes is signed or checked, because it may
 * replace TTLSeconds, which those bytes include. MatchesRequest applies the full test to one
 * request, while ServersForDevice looks at the device alone, so a server it lists can still be out
 * of reach from a given source address. Approver roles are checked separately through a lookup,
 * since a rule holds only signer ids and names.
 */
#include "core/access/rule.h"

#include <algorithm>
#include <map>

#include "base/net.h"
#include "base/strings.h"

namespace kovrin::core::access {

namespace {

constexpr std::string_view kWildcard = "*";

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// These members are part of the approval_chain that CanonicalBytes covers, so renaming or
// reordering them changes the bytes an issuer signs.
void WriteJSON(json::Writer& w, const ApprovalStep& s) {
  w.BeginObject();
  w.Field("step", s.Step);
  w.Field("signer_id", s.SignerID);
  w.Field("signer_name", s.SignerName);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ApprovalStep& s) {
  r.Field("step", s.Step);
  r.Field("signer_id", s.SignerID);
  r.Field("signer_name", s.SignerName);
}

void WriteJSON(json::Writer& w, const ConditionAccessRule& rule) {
  w.BeginObject();
  w.Field("rule_id", rule.ID);
  w.Field("name", rule.Name);
  w.Field("device_ids", rule.DeviceIDs);
  w.Field("source_network", rule.SourceNetwork);
  w.Field("server_id", rule.ServerID);
  w.Field("principal", rule.Principal);
  w.Field("approval_chain", rule.ApprovalChain);
  w.Field("ttl_seconds", rule.TTLSeconds);
  w.Field("created_by", rule.CreatedBy);
  w.Field("created_at", rule.CreatedAt);
  w.Field("updated_at", rule.UpdatedAt);
  w.FieldOmitEmpty("issuer_cert", rule.IssuerCert);
  w.FieldOmitEmpty("issuer_signature", rule.IssuerSignature);
  w.EndObject();
}

// Only fills the fields and checks nothing: limits, step numbering and the default lifetime are
// left to Validate.
void ReadJSON(json::ObjectReader& r, ConditionAccessRule& rule) {
  r.Field("rule_id", rule.ID);
  r.Field("name", rule.Name);
  r.Field("device_ids", rule.DeviceIDs);
  r.Field("source_network", rule.SourceNetwork);
  r.Field("server_id", rule.ServerID);
  r.Field("principal", rule.Principal);
  r.Field("approval_chain", rule.ApprovalChain);
  r.Field("ttl_seconds", rule.TTLSeconds);
  r.Field("created_by", rule.CreatedBy);
  r.Field("created_at", rule.CreatedAt);
  r.Field("updated_at", rule.UpdatedAt);
  r.Field("issuer_cert", rule.IssuerCert);
  r.Field("issuer_signature", rule.IssuerSignature);
}

// Stops at the first failure, so the order of the tests decides which error a rule with several
// problems reports.
Status ConditionAccessRule::Validate() {
  if (ID.empty()) return Error::Of(base::ErrorKind::kInvalid, "rule_id is required");
  if (DeviceIDs.empty()) {
    return Error::Of(base::ErrorKind::kInvalid, R"(device_ids is required (use ["*"] for wildcard))");
  }
  if (DeviceIDs.size() > kMaxDevicesPerRule) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("device_ids: at most ", kMaxDevicesPerRule, " devices per rule, got ", DeviceIDs.size()));
  }
  for (size_t i = 0; i < DeviceIDs.size(); ++i) {
    const std::string& id = DeviceIDs[i];
    if (id.empty()) return Error::Of(base::ErrorKind::kInvalid, "device_ids: entries must not be empty");
    // Searches only the entries before i, so an id never finds itself. For ["a", "b", "a"] the
    // match comes at i = 2, and the error names "a".
    if (std::find(DeviceIDs.begin(), DeviceIDs.begin() + static_cast<std::ptrdiff_t>(i), id) !=
        DeviceIDs.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("device_ids: duplicate device ", Quote(id)));
    }
  }
  if (ServerID.empty()) return Error::Of(base::ErrorKind::kInvalid, "server_id is required");
  if (Principal.empty()) return Error::Of(base::ErrorKind::kInvalid, "principal is required");
  if (ApprovalChain.empty()) return Error::Of(base::ErrorKind::kInvalid, "approval_chain must have at least one step");
  // The keys are views into the chain's own strings, so ApprovalChain must not change while this
  // map is in use.
  std::map<std::string_view, int> named_at;  // signer id -> step number that named it
  for (size_t i = 0; i < ApprovalChain.size(); ++i) {
    const ApprovalStep& s = ApprovalChain[i];
    const int position = static_cast<int>(i);
    // Steps numbered 1, 3 fail at position 1, where 2 is expected and 3 found. The message gives
    // the position counted from zero; the later ones give the step's own number.
    if (s.Step != position + 1) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("approval chain step ", position, ": expected step number ",
                                                         position + 1, ", got ", s.Step));
    }
    if (s.SignerID.empty()) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("approval chain step ", s.Step, ": signer_id is required"));
    }
    // emplace leaves an existing entry alone, so it->second is still the first step that named the
    // signer: one named at steps 1 and 3 is reported with both numbers.
    auto [it, fresh] = named_at.emplace(s.SignerID, s.Step);
    if (!fresh) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("approval chain: signer ", Quote(s.SignerID), " is named at step ", it->second,
                              " and step ", s.Step, " \u2014 each step must name a different signer"));
    }
  }
  // Must come before the early return below, or rules open to any source would keep a lifetime of
  // zero or less.
  if (TTLSeconds <= 0) TTLSeconds = kDefaultRuleTTLSeconds;
  if (SourceNetwork.empty() || SourceNetwork == kWildcard) return Ok();
  if (!base::ParseCIDR(SourceNetwork)) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("invalid source_network CIDR: ", SourceNetwork));
  }
  return Ok();
}

// The creator, both timestamps and the issuer fields are left out, so they can change without
// touching the signed bytes; a change to any member written here gives different bytes.
Result<Bytes> ConditionAccessRule::CanonicalBytes() const {
  json::Writer w;
  w.BeginObject();
  w.Field("rule_id", ID);
  w.Field("name", Name);
  w.Field("device_ids", DeviceIDs);
  w.Field("source_network", SourceNetwork);
  w.Field("server_id", ServerID);
  w.Field("principal", Principal);
  w.Field("approval_chain", ApprovalChain);
  w.Field("ttl_seconds", TTLSeconds);
  w.EndObject();
  return base::ToBytes(w.str());
}

bool ConditionAccessRule::HasSigner(std::string_view signer_id) const {
  return std::any_of(ApprovalChain.begin(), ApprovalChain.end(),
                     [&](const ApprovalStep& s) { return s.SignerID == signer_id; });
}

ApprovalTier ConditionAccessRule::MaxTier() const {
  // Only the chain's length counts, not the roles of its signers: one step gives the admin tier,
  // two give super_admin.
  return ApprovalChain.size() >= 2 ? ApprovalTier::kSuperAdmin : ApprovalTier::kAdmin;
}

bool ConditionAccessRule::MatchesDevice(std::string_view device_id) const {
  return std::any_of(DeviceIDs.begin(), DeviceIDs.end(),
                     [&](const std::string& d) { return d == kWildcard || d == device_id; });
}

bool ConditionAccessRule::IsWildcard() const { return Contains(DeviceIDs, kWildcard); }

bool ConditionAccessRule::MatchesSourceIP(std::string_view address) const {
  // Decided before the address is parsed, so a rule without a network restriction matches even an
  // address that cannot be read.
  if (SourceNetwork.empty() || SourceNetwork == kWildcard) return true;
  const auto network = base::ParseCIDR(SourceNetwork);
  // A rule that never went through Validate may hold an unreadable network; it then matches no
  // address instead of every address.
  if (!network) return false;
  // The peer address of an IPv6 client comes in brackets ("[::1]").
  const auto ip = base::ParseIP(base::StripBrackets(address));
  return ip && network->Contains(*ip);
}

bool ConditionAccessRule::MatchesRequest(std::string_view server_id, std::string_view device_id,
                                         std::string_view source_ip, std::string_view principal) const {
  // The network text is parsed anew on every call, so the plain comparisons of server and device
  // come first and spare that work for most rules.
  return ServerID == server_id && MatchesDevice(device_id) && MatchesSourceIP(source_ip) &&
         base::EqualFold(Principal, principal);
}

Status ValidateApprovers(const ConditionAccessRule& rule, const ApproverRoleLookup& lookup) {
  if (!lookup) return Ok();
  for (const ApprovalStep& s : rule.ApprovalChain) {
    const std::optional<std::string> role_text = lookup(s.SignerID);
    // Success therefore does not prove that every signer exists, only that no known one is
    // ineligible.
    if (!role_text) continue;
    const Result<Role> role = ParseRole(*role_text);
    if (!role) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("approval chain step ", s.Step, ": signer ", s.SignerID,
                                                         " has unknown role ", Quote(*role_text)));
    }
    // An empty role text parses as the user role, so it is refused here and not as an unknown
    // role.
    if (*role == Role::kUser) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("approval chain step ", s.Step, ": signer ", s.SignerID,
                              " holds the user role and cannot be an approver \u2014 assign it admin or above first"));
    }
  }
  return Ok();
}

RuleList RulesWithIneligibleApprovers(const RuleList& rules, const ApproverRoleLookup& lookup) {
  RuleList out;
  if (!lookup) return out;
  for (const RulePtr& rule : rules) {
    // The result shares the rule records with the input list; only the pointers are copied.
    if (rule && !ValidateApprovers(*rule, lookup).ok()) out.push_back(rule);
  }
  return out;
}

// Works in two passes: the first gathers the principals granted for each server id across all
// matching rules, the second looks up each server once and merges the names.
DeviceServers ServersForDevice(std::string_view device_id, const RuleList& rules, const ServerLookup& lookup) {
  struct Granted {
    std::string server_id;
    std::vector<std::string> principals;  // in the order the rules grant them, each once
  };
  std::vector<Granted> granted;
  for (const RulePtr& rule : rules) {
    if (!rule || !rule->MatchesDevice(device_id) || rule->ServerID.empty()) continue;
    auto it =
        std::find_if(granted.begin(), granted.end(), [&](const Granted& g) { return g.server_id == rule->ServerID; });
    // insert may move the elements, so the iterator it returns replaces the old one.
    if (it == granted.end()) it = granted.insert(granted.end(), Granted{rule->ServerID, {}});
    // A rule with an empty principal still lists its server but adds no login name.
    if (!rule->Principal.empty() && !Contains(it->principals, rule->Principal)) {
      it->principals.push_back(rule->Principal);
    }
  }
  DeviceServers out;
  for (Granted& g : granted) {
    // Without a lookup, every granted id ends up in MissingServerIDs.
    std::optional<server::Server> found = lookup ? lookup(g.server_id) : std::nullopt;
    if (!found) {
      out.MissingServerIDs.push_back(std::move(g.server_id));
      continue;
    }
    std::vector<std::string> principals;
    // With server principals [root, deploy] and granted [app, deploy], this loop keeps deploy and
    // the next appends app, giving [deploy, app]; root is dropped because no rule grants it.
    for (const std::string& p : found->Principals) {
      if (Contains(g.principals, p) && !Contains(principals, p)) principals.push_back(p);
    }
    for (std::string& p : g.principals) {
      if (!Contains(principals, p)) principals.push_back(std::move(p));
    }
    // The lookup returns a copy, so narrowing its principals leaves the caller's stored server as
    // it was.
    found->Principals = std::move(principals);
    out.Servers.push_back(std::move(*found));
  }
  return out;
}

}  // namespace kovrin::core::access
