// Group 2, the firewall: opening and closing SSH access for one address
// through the operator's hook.
#include <climits>

#include "base/strings.h"
#include "webadmin/format.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::signer::SignerRecord;

// The requested lifetime in seconds as a duration; the seconds are held to
// what a duration can carry before they become nanoseconds.
base::Duration RequestedTTL(const ActionParams& params) {
  // INT64_MAX nanoseconds hold 9223372036 whole seconds. A request for 10000000000 is cut to that,
  // where multiplying it by a billion would overflow.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  int64_t s = NumberParam(params, "ttl_seconds");
  if (s > kMaxSeconds) s = kMaxSeconds;
  // Guards the other end in the same way. Zero and modest negative values pass unchanged, so it is
  // left to the address check to judge them.
  if (s < -kMaxSeconds) s = -kMaxSeconds;
  return base::Duration::Seconds(s);
}

// Used by the check and by the change, so the same clamped lifetime reaches both.
port::AddressGrantAsk GrantAsk(const ActionParams& params) {
  return {TextParam(params, "address"), RequestedTTL(params), TextParam(params, "reason")};
}

std::string ReasonLine(const std::string& reason) {
  return StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason);
}

Result<Descriptor> BuildAllowIP(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  // The descriptor shows the prefix and window from the returned plan, not the raw parameters, so
  // approvers read what the check made of the request. Only the reason is taken straight from the
  // parameters.
  auto plan = deps.System->CheckAllowAddress(ActorOf(deps, proposer), GrantAsk(params));
  if (!plan) return plan.error();
  return Descriptor{"network",
                    plan->Prefix,
                    "Open SSH access for one address",
                    {StrCat("Address: ", plan->Prefix), StrCat("For: ", FormatGrantDuration(plan->Window)),
                     ReasonLine(TextParam(params, "reason"))}};
}

Result<ActionResult> ExecAllowIP(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                 const Signatures& sigs) {
  // The lifetime is passed as a length and not as an end time; the expiry reported below is read
  // from the grant this call returns.
  auto g = deps.System->AllowAddress(ActorOf(deps, approver, sigs), GrantAsk(pending.Params));
  if (!g) return g.error();
  return ActionResult{
      {"status", "allowed"}, {"grant_id", g->GrantID}, {"address", g->Prefix}, {"expires_at", g->ExpiresAt}};
}

Result<Descriptor> BuildRevokeIP(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  auto prefix = deps.System->CheckRevokeAddress(ActorOf(deps, proposer), TextParam(params, "address"));
  // On success the result is the prefix itself, which serves as the resource and as the address
  // line.
  if (!prefix) return prefix.error();
  return Descriptor{"network",
                    *prefix,
                    "Close SSH access for one address",
                    {StrCat("Address: ", *prefix), "Effect: it can no longer reach the servers behind the firewall",
                     ReasonLine(TextParam(params, "reason"))}};
}

Result<ActionResult> ExecRevokeIP(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                  const Signatures& sigs) {
  const port::AddressRevokeAsk ask{TextParam(pending.Params, "address"), TextParam(pending.Params, "grant_id"),
                                   TextParam(pending.Params, "reason")};
  // The prefix, the grant id and the hook's output in the answer come from this result, so the
  // caller sees what was closed and not just what was asked for.
  auto r = deps.System->RevokeAddress(ActorOf(deps, approver, sigs), ask);
  if (!r) return r.error();
  return ActionResult{
      {"status", "revoked"}, {"grant_id", r->GrantID}, {"address", r->Prefix}, {"hook_output", r->HookOutput}};
}

}  // namespace

// The key picks the action; Build stands before Exec in each pair.
void AddNetworkActions(ActionTable& t) {
  t["allow_ip"] = {BuildAllowIP, ExecAllowIP};
  t["revoke_ip"] = {BuildRevokeIP, ExecRevokeIP};
}

}  // namespace kovrin::webadmin::internal
