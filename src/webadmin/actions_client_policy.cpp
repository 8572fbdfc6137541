// Group 3: minimum client versions.
#include <array>
#include <optional>

#include "base/strings.h"
#include "core/admin/system_trail.h"
#include "core/device/client_policy.h"
#include "webadmin/format.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::device::ClientPolicy;
using core::device::ClientPolicyMachine;
using core::signer::SignerRecord;

// Carries three admin actions that set, jointly require or clear the minimum client versions. Each
// action is a pair: Build asks deps.System to check the request and turns the checked result into
// a Descriptor, and Exec later makes the change from the parameters kept in the PendingAction,
// under the approver's name and signatures. For set and require, one shared reader turns the
// parameters into the ask, so check and change work from the same fields. The counts of older
// machines are worked out in Build alone, from the fleet as it stands at that moment.
constexpr size_t kMaxNamedMachines = 10;

constexpr std::string_view kEffectLine =
    "Effect: from that time an older build cannot get a certificate or enroll until it is updated";
constexpr std::string_view kUntilLine = "Until then older builds keep working and are told to update";

// The deadline text as a time; none when it is no RFC 3339 time (the change
// refuses it in its place among the checks).
std::optional<base::Time> Deadline(const ActionParams& params) {
  // "2030-01-01T00:00:00Z" gives a time, while "tomorrow" gives nullopt, which travels on inside
  // the ask instead of failing here.
  auto t = base::Time::ParseRFC3339(TextParam(params, "deadline"));
  if (!t) return std::nullopt;
  return *t;
}

// The braces fill the ask by position, so this order must follow the order of the struct's fields.
// BuildSet and ExecSet both read through here.
port::ClientPolicyAsk PolicyAsk(const ActionParams& params) {
  return {TextParam(params, "component"), TextParam(params, "min_version"), Deadline(params),
          TextParam(params, "reason")};
}

// One deadline and one reason cover the desktop and the CLI minimum alike, which is why
// BuildRequire can print them once.
port::ClientPoliciesAsk PoliciesAsk(const ActionParams& params) {
  return {TextParam(params, "desktop_min_version"), TextParam(params, "cli_min_version"), Deadline(params),
          TextParam(params, "reason")};
}

// What the descriptions read; present once a check passed (the minimum
// versions are on).
port::ClientPolicyAdmin& Policies(const Deps& deps) {
  // Call this only after a deps.System check has succeeded; the Build functions return on its
  // error first, then come here.
  KOVRIN_CHECK(deps.ClientPolicy != nullptr);
  return *deps.ClientPolicy;
}

// Names at most kMaxNamedMachines machines and counts the rest: 12 machines give ten names and ",
// and 2 more", exactly 10 give ten names and no tail. An empty list gives an empty string, which
// the callers take as a sign to add no line.
std::string OlderMachinesLine(const std::vector<ClientPolicyMachine>& machines) {
  if (machines.empty()) return "";
  std::string line = "Older: ";
  const size_t named = std::min(machines.size(), kMaxNamedMachines);
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) line += ", ";
    line += StrCat(machines[i].Name, " (", machines[i].ClientVersion, ")");
  }
  // The guard also keeps the unsigned subtraction below from wrapping round when fewer than ten
  // machines are listed.
  if (machines.size() > kMaxNamedMachines) {
    line += StrCat(", and ", static_cast<int64_t>(machines.size() - kMaxNamedMachines), " more");
  }
  return line;
}

std::string ReasonLine(const std::string& reason) {
  return StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason);
}

// ---- client_policy_set ----

Result<Descriptor> BuildSet(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  // From here on the text is built from p, the policy the check returned, and not from the raw
  // parameters.
  auto p = deps.System->CheckClientPolicy(ActorOf(deps, proposer), PolicyAsk(params));
  if (!p) return p.error();
  const std::vector<core::device::EnrolledDevice> fleet = Policies(deps).Fleet();
  auto below = core::device::MachinesBelow(fleet, p->Component, p->MinVersion);
  const std::string_view label = core::device::ComponentLabel(p->Component);
  Descriptor d{"system", core::admin::ClientPolicyResource(p->Component), StrCat("Require a minimum version of the ", label),
               {StrCat("Minimum version: ", p->MinVersion), StrCat("Enforced from: ", FormatDeadlineDate(p->Deadline)),
                StrCat(static_cast<int64_t>(below.Below.size()), " of ", below.Machines, " approved machines running the ",
                       label, " last reported an older version")}};
  // Tested before the move, so a fleet with no older machine leaves no blank detail behind.
  if (std::string older = OlderMachinesLine(below.Below); !older.empty()) d.Details.push_back(std::move(older));
  d.Details.emplace_back(kEffectLine);
  d.Details.emplace_back(kUntilLine);
  d.Details.push_back(ReasonLine(p->Reason));
  return d;
}

Result<ActionResult> ExecSet(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                             const Signatures& sigs) {
  // The ask is rebuilt from the stored parameters and handed to the change itself, whose own
  // refusal is passed on; nothing from BuildSet's result is reused.
  auto p = deps.System->SetClientPolicy(ActorOf(deps, approver, sigs), PolicyAsk(pending.Params));
  if (!p) return p.error();
  return ActionResult{{"status", "set"}, {"policy", ValueOf(*p)}};
}

// ---- client_policy_require ----

Result<Descriptor> BuildRequire(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto ps = deps.System->CheckClientPolicies(ActorOf(deps, proposer), PoliciesAsk(params));
  if (!ps) return ps.error();
  const std::vector<core::device::EnrolledDevice> fleet = Policies(deps).Fleet();
  // The resource is a fixed name because this one proposal spans several components, where
  // BuildSet names the resource of a single one.
  Descriptor d{"system", "client_policy", "Require minimum versions of the ZOR clients", {}};
  std::vector<ClientPolicyMachine> older;
  int64_t below_total = 0;
  int64_t machines_total = 0;
  // Adds up the components: 3 older of 10 on one and 2 older of 5 on the other read as "5 of 15".
  // The older machines are gathered in one list in policy order, so the limit of ten names holds
  // for the whole proposal and not for each component.
  for (const ClientPolicy& p : *ps) {
    d.Details.push_back(StrCat(core::device::ComponentLabel(p.Component), ": ", p.MinVersion, " or newer"));
    auto below = core::device::MachinesBelow(fleet, p.Component, p.MinVersion);
    below_total += static_cast<int64_t>(below.Below.size());
    machines_total += below.Machines;
    older.insert(older.end(), below.Below.begin(), below.Below.end());
  }
  // The ask held a single deadline and reason, so the first policy speaks for the rest. Indexing
  // needs a successful check to return at least one policy.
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
  auto ps = deps.System->RequireClientPolicies(ActorOf(deps, approver, sigs), PoliciesAsk(pending.Params));
  if (!ps) return ps.error();
  // Starts as an explicit array so that "policies" has the same JSON shape however many entries
  // the loop adds.
  json::Value policies = json::Value::array();
  for (const ClientPolicy& p : *ps) policies.push_back(ValueOf(p));
  return ActionResult{{"status", "set"}, {"policies", std::move(policies)}};
}

// ---- client_policy_clear ----

Result<Descriptor> BuildClear(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto component = deps.System->CheckClearClientPolicy(ActorOf(deps, proposer), TextParam(params, "component"));
  if (!component) return component.error();
  Descriptor d{"system", core::admin::ClientPolicyResource(*component),
               StrCat("Stop requiring a minimum version of the ", core::device::ComponentLabel(*component)), {}};
  // The check passing does not mean that a minimum exists. The policy is looked up separately, and
  // without one the descriptor says that the action has no effect.
  if (auto p = Policies(deps).ClientPolicy(*component)) {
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
  // The reported component is the one the change returned, not the parameter text.
  auto component =
      deps.System->ClearClientPolicy(ActorOf(deps, approver, sigs), TextParam(pending.Params, "component"));
  if (!component) return component.error();
  return ActionResult{{"status", "cleared"}, {"component", *component}};
}

}  // namespace

// The keys are the action names, and each entry holds Build first and Exec second.
void AddClientPolicyActions(ActionTable& t) {
  t["client_policy_set"] = {BuildSet, ExecSet};
  t["client_policy_require"] = {BuildRequire, ExecRequire};
  t["client_policy_clear"] = {BuildClear, ExecClear};
}

}  // namespace kovrin::webadmin::internal
