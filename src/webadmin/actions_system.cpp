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

Status CheckFreeze(const SignerRecord& actor) {
  if (!freeze::CanFreeze(RoleOf(actor))) return Fail(ErrorKind::kForbidden, "only super_admin can freeze the system");
  return Ok();
}

Result<Descriptor> BuildFreeze(const Deps&, const SignerRecord& proposer, const ActionParams& params) {
  if (auto st = CheckFreeze(proposer); !st) return st.error();
  const std::string reason = TextParam(params, "reason");
  return Descriptor{"system", "system", "Freeze the system",
                    {StrCat("Reason: ", reason.empty() ? std::string("(none)") : reason)}};
}

Result<ActionResult> ExecFreeze(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                const Signatures& sigs) {
  if (auto st = CheckFreeze(approver); !st) return st.error();
  const std::string reason = TextParam(pending.Params, "reason");
  // Refused only while a hard freeze holds, which is the stronger state:
  // nothing is changed and nothing recorded.
  if (auto st = deps.Freeze->TriggerSoftFreeze(freeze::kTriggerManual, reason); !st) {
    return Fail(ErrorKind::kConflict, st.error().message());
  }
  auto recorded = Record(deps, approver, sigs, "FREEZE", "system", "system", TextsPayload({{"reason", reason}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "frozen"}};
}

// The kind of the freeze to lift: "hard" in a hard freeze, else "soft" (also
// when nothing is frozen).
Result<std::string> CheckUnfreeze(const Deps& deps, const SignerRecord& actor) {
  std::string kind = deps.Freeze->IsHardFrozen() ? "hard" : "soft";
  if (!RoleOf(actor).CanUnfreeze(kind)) {
    return Fail(ErrorKind::kForbidden, StrCat(actor.Role, " cannot unfreeze ", kind, " freeze"));
  }
  return kind;
}

Result<Descriptor> BuildUnfreeze(const Deps& deps, const SignerRecord& proposer, const ActionParams&) {
  auto kind = CheckUnfreeze(deps, proposer);
  if (!kind) return kind.error();
  return Descriptor{"system", "system", "Unfreeze the system", {StrCat("Freeze type: ", *kind)}};
}

Result<ActionResult> ExecUnfreeze(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                  const Signatures& sigs) {
  auto kind = CheckUnfreeze(deps, approver);
  if (!kind) return kind.error();
  const std::string reason = TextParam(pending.Params, "reason");
  if (auto st = deps.Freeze->Unfreeze(approver.SignerID, reason); !st) return Fail(ErrorKind::kInvalid, st.error().message());
  auto recorded = Record(deps, approver, sigs, "UNFREEZE", "system", "system", TextsPayload({{"reason", reason}}));
  if (!recorded) return recorded.error();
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
