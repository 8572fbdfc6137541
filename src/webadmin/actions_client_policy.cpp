// Group 3: minimum client versions.
#include <array>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/device/client_policy.h"
#include "core/notify/notify.h"
#include "webadmin/format.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::device::ClientPolicy;
using core::device::ClientPolicyMachine;
using core::signer::SignerRecord;

constexpr base::Duration kProposalLead = base::Duration::Hours(24);
constexpr base::Duration kLatestDeadline = base::Duration::Hours(24 * 366);
constexpr size_t kMaxReason = 200;  // code points
constexpr size_t kMaxNamedMachines = 10;

constexpr std::string_view kEffectLine =
    "Effect: from that time an older build cannot get a certificate or enroll until it is updated";
constexpr std::string_view kUntilLine = "Until then older builds keep working and are told to update";

Result<std::string> ClientPolicyComponent(const Deps& deps, const SignerRecord& actor, const ActionParams& params,
                                          std::string_view verb) {
  if (deps.ClientPolicy == nullptr) return Fail(ErrorKind::kNotConfigured, "minimum client versions are switched off on this gateway");
  if (RoleOf(actor) != core::access::Role::kRoot) {
    return Fail(ErrorKind::kForbidden, StrCat("only root can ", verb, " a minimum client version"));
  }
  std::string component = TextParam(params, "component");
  if (component != core::device::kComponentClient && component != core::device::kComponentCLI) {
    return Fail(ErrorKind::kInvalid, "component must be zor-client or zor-cli");
  }
  return component;
}

Result<ClientPolicy> PlanClientPolicy(const Deps& deps, const SignerRecord& actor, const ActionParams& params,
                                      base::Duration lead) {
  auto component = ClientPolicyComponent(deps, actor, params, "set");
  if (!component) return component.error();
  const std::string min_version(base::TrimSpace(TextParam(params, "min_version")));
  if (!core::device::ValidMinVersion(min_version)) {
    return Fail(ErrorKind::kInvalid, "min_version must be dotted numbers, such as 1.4.0");
  }
  auto deadline = base::Time::ParseRFC3339(TextParam(params, "deadline"));
  if (!deadline) return Fail(ErrorKind::kInvalid, "deadline must be an RFC 3339 time, such as 2026-10-20T00:00:00Z");
  const base::Time now = deps.Clock->Now();
  if (lead > base::Duration() && deadline->Before(now.Add(lead))) {
    return Fail(ErrorKind::kInvalid, "deadline must be at least 24 hours from now, so machines have time to update");
  }
  if (!deadline->After(now)) return Fail(ErrorKind::kConflict, "the deadline has passed; propose the change again with a later one");
  if (deadline->After(now.Add(kLatestDeadline))) return Fail(ErrorKind::kInvalid, "deadline must be within a year");
  const std::string reason(base::TrimSpace(TextParam(params, "reason")));
  if (CodePointCount(reason) > kMaxReason) return Fail(ErrorKind::kInvalid, "reason must be 200 characters or fewer");
  ClientPolicy p;
  p.Component = std::move(*component);
  p.MinVersion = min_version;
  p.Deadline = deadline->UTC();
  p.Reason = reason;
  return p;
}

Result<std::array<ClientPolicy, 2>> PlanClientPolicies(const Deps& deps, const SignerRecord& actor,
                                                       const ActionParams& params, base::Duration lead) {
  std::array<ClientPolicy, 2> out;
  const std::array<std::string_view, 2> keys = {"desktop_min_version", "cli_min_version"};
  for (size_t i = 0; i < 2; ++i) {
    ActionParams one{{"component", std::string(core::device::kComponents[i])},
                     {"min_version", TextParam(params, keys[i])},
                     {"deadline", TextParam(params, "deadline")},
                     {"reason", TextParam(params, "reason")}};
    auto p = PlanClientPolicy(deps, actor, one, lead);
    if (!p) return p.error();
    out[i] = std::move(*p);
  }
  return out;
}

std::string OlderMachinesLine(const std::vector<ClientPolicyMachine>& machines) {
  if (machines.empty()) return "";
  std::string line = "Older: ";
  const size_t named = std::min(machines.size(), kMaxNamedMachines);
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) line += ", ";
    line += StrCat(machines[i].Name, " (", machines[i].ClientVersion, ")");
  }
  if (machines.size() > kMaxNamedMachines) {
    line += StrCat(", and ", static_cast<int64_t>(machines.size() - kMaxNamedMachines), " more");
  }
  return line;
}

std::string ReasonLine(const std::string& reason) {
  return StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason);
}

void Announce(const Deps& deps, std::string id, std::string_view topic) {
  if (deps.Announce == nullptr) return;
  core::notify::Event e;
  e.Kind = std::string(core::notify::kAdminNotify);
  e.ID = std::move(id);
  e.Topic = std::string(topic);
  deps.Announce->Notify(std::move(e));
}

std::string PolicyResource(std::string_view component) { return StrCat("client_policy/", component); }

// Stores one policy with its ledger entry; the store's error as a 500.
Status StorePolicy(const Deps& deps, const SignerRecord& approver, const Signatures& sigs, const ClientPolicy& p) {
  if (auto st = deps.ClientPolicy->SetClientPolicy(p); !st) return Fail(ErrorKind::kInternal, st.error().message());
  auto recorded = Record(deps, approver, sigs, "UPDATE", "system", PolicyResource(p.Component), json::Encode(p));
  if (!recorded) return recorded.error();
  return Ok();
}

// ---- client_policy_set ----

Result<Descriptor> BuildSet(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto p = PlanClientPolicy(deps, proposer, params, kProposalLead);
  if (!p) return p.error();
  const std::vector<core::device::EnrolledDevice> fleet = deps.ClientPolicy->Fleet();
  auto below = core::device::MachinesBelow(fleet, p->Component, p->MinVersion);
  const std::string_view label = core::device::ComponentLabel(p->Component);
  Descriptor d{"system", PolicyResource(p->Component), StrCat("Require a minimum version of the ", label),
               {StrCat("Minimum version: ", p->MinVersion), StrCat("Enforced from: ", FormatDeadlineDate(p->Deadline)),
                StrCat(static_cast<int64_t>(below.Below.size()), " of ", below.Machines, " approved machines running the ",
                       label, " last reported an older version")}};
  if (std::string older = OlderMachinesLine(below.Below); !older.empty()) d.Details.push_back(std::move(older));
  d.Details.emplace_back(kEffectLine);
  d.Details.emplace_back(kUntilLine);
  d.Details.push_back(ReasonLine(p->Reason));
  return d;
}

Result<ActionResult> ExecSet(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                             const Signatures& sigs) {
  auto p = PlanClientPolicy(deps, approver, pending.Params, base::Duration());
  if (!p) return p.error();
  p->SetBy = approver.SignerID;
  p->SetAt = deps.Clock->Now().UTC();
  if (auto st = StorePolicy(deps, approver, sigs, *p); !st) return st.error();
  Announce(deps, p->Component, "client_policy_set");
  return ActionResult{{"status", "set"}, {"policy", ValueOf(*p)}};
}

// ---- client_policy_require ----

Result<Descriptor> BuildRequire(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto ps = PlanClientPolicies(deps, proposer, params, kProposalLead);
  if (!ps) return ps.error();
  const std::vector<core::device::EnrolledDevice> fleet = deps.ClientPolicy->Fleet();
  Descriptor d{"system", "client_policy", "Require minimum versions of the ZOR clients", {}};
  std::vector<ClientPolicyMachine> older;
  int64_t below_total = 0;
  int64_t machines_total = 0;
  for (const ClientPolicy& p : *ps) {
    d.Details.push_back(StrCat(core::device::ComponentLabel(p.Component), ": ", p.MinVersion, " or newer"));
    auto below = core::device::MachinesBelow(fleet, p.Component, p.MinVersion);
    below_total += static_cast<int64_t>(below.Below.size());
    machines_total += below.Machines;
    older.insert(older.end(), below.Below.begin(), below.Below.end());
  }
  d.Details.push_back(StrCat("Enforced from: ", FormatDeadlineDate((*ps)[0].Deadline)));
  d.Details.push_back(StrCat(below_total, " of ", machines_total, " approved machines last reported an older version"));
  if (std::string line = OlderMachinesLine(older); !line.empty()) d.Details.push_back(std::move(line));
  d.Details.emplace_back(kEffectLine);
  d.Details.emplace_back(kUntilLine);
  d.Details.push_back(ReasonLine((*ps)[0].Reason));
  return d;
}

Result<ActionResult> ExecRequire(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                 const Signatures& sigs) {
  auto ps = PlanClientPolicies(deps, approver, pending.Params, base::Duration());
  if (!ps) return ps.error();
  const base::Time now = deps.Clock->Now().UTC();
  for (size_t i = 0; i < ps->size(); ++i) {
    ClientPolicy& p = (*ps)[i];
    p.SetBy = approver.SignerID;
    p.SetAt = now;
    if (auto st = StorePolicy(deps, approver, sigs, p); !st) {
      if (i == 0) return st.error();
      // The first minimum is in force: its channels hear of it, and the
      // answer says so instead of reading as if nothing had changed.
      Announce(deps, (*ps)[0].Component, "client_policy_set");
      return Fail(ErrorKind::kInternal, StrCat(st.error().message(), " (the minimum for ", (*ps)[0].Component, " was stored)"));
    }
  }
  Announce(deps, "client_policy", "client_policy_set");
  json::Value policies = json::Value::array();
  for (const ClientPolicy& p : *ps) policies.push_back(ValueOf(p));
  return ActionResult{{"status", "set"}, {"policies", std::move(policies)}};
}

// ---- client_policy_clear ----

Result<Descriptor> BuildClear(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto component = ClientPolicyComponent(deps, proposer, params, "remove");
  if (!component) return component.error();
  Descriptor d{"system", PolicyResource(*component),
               StrCat("Stop requiring a minimum version of the ", core::device::ComponentLabel(*component)), {}};
  if (auto p = deps.ClientPolicy->ClientPolicy(*component)) {
    d.Details.push_back(
        StrCat("Removes: minimum version ", p->MinVersion, ", enforced from ", FormatDeadlineDate(p->Deadline)));
    d.Details.emplace_back("Effect: every build is served again, whatever its version");
  } else {
    d.Details.emplace_back("No minimum is set, so this changes nothing");
  }
  return d;
}

Result<ActionResult> ExecClear(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                               const Signatures& sigs) {
  auto component = ClientPolicyComponent(deps, approver, pending.Params, "remove");
  if (!component) return component.error();
  if (auto st = deps.ClientPolicy->ClearClientPolicy(*component); !st) return Fail(ErrorKind::kInternal, st.error().message());
  auto recorded = Record(deps, approver, sigs, "DELETE", "system", PolicyResource(*component),
                         TextsPayload({{"component", *component}}));
  if (!recorded) return recorded.error();
  Announce(deps, *component, "client_policy_cleared");
  return ActionResult{{"status", "cleared"}, {"component", *component}};
}

}  // namespace

void AddClientPolicyActions(ActionTable& t) {
  t["client_policy_set"] = {BuildSet, ExecSet};
  t["client_policy_require"] = {BuildRequire, ExecRequire};
  t["client_policy_clear"] = {BuildClear, ExecClear};
}

}  // namespace kovrin::webadmin::internal
