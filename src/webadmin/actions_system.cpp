// Group 2, first half: freeze and unfreeze (the enrolled-device actions are in actions_device.cpp).
#include "base/strings.h"
#include "core/access/role.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {

void AddInventoryActions(ActionTable& t);  // actions_inventory.cpp
void AddDeviceActions(ActionTable& t);     // actions_device.cpp

namespace {

using core::signer::SignerRecord;

Result<Descriptor> BuildFreeze(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  if (auto st = deps.System->CheckFreeze(ActorOf(deps, proposer)); !st) return st.error();
  const std::string reason = TextParam(params, "reason");
  return Descriptor{"system", "system", "Freeze the system",
                    {StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason)}};
}

Result<ActionResult> ExecFreeze(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                const Signatures& sigs) {
  if (auto st = deps.System->Freeze(ActorOf(deps, approver, sigs), TextParam(pending.Params, "reason")); !st) {
    return st.error();
  }
  return ActionResult{{"status", "frozen"}};
}

// Described with the kind of the freeze to lift: "hard" in a hard freeze,
// else "soft" (also when nothing is frozen).
Result<Descriptor> BuildUnfreeze(const Deps& deps, const SignerRecord& proposer, const ActionParams&) {
  auto kind = deps.System->CheckUnfreeze(ActorOf(deps, proposer));
  if (!kind) return kind.error();
  return Descriptor{"system", "system", "Unfreeze the system", {StrCat("Freeze type: ", *kind)}};
}

Result<ActionResult> ExecUnfreeze(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                  const Signatures& sigs) {
  if (auto st = deps.System->Unfreeze(ActorOf(deps, approver, sigs), TextParam(pending.Params, "reason")); !st) {
    return st.error();
  }
  return ActionResult{{"status", "unfrozen"}};
}

}  // namespace

void AddSystemActions(ActionTable& t) {
  t["freeze"] = {BuildFreeze, ExecFreeze};
  t["unfreeze"] = {BuildUnfreeze, ExecUnfreeze};
  AddDeviceActions(t);
  AddInventoryActions(t);
}

}  // namespace kovrin::webadmin::internal
