// Group 2, first half: freeze, unfreeze and the enrolled-device actions.
#include "base/strings.h"
#include "core/access/role.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {

void AddInventoryActions(ActionTable& t);  // actions_inventory.cpp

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

Result<Descriptor> BuildRevokeDevice(const Deps& deps, const SignerRecord&, const ActionParams& params) {
  const std::string id = TextParam(params, "device_id");
  if (id.empty()) return Fail(ErrorKind::kInvalid, "device_id is required");
  port::DevicePtr d = deps.Devices->Get(id);
  if (!d) return Fail(ErrorKind::kNotFound, "device not found");
  return Descriptor{"system", id, "Revoke enrolled device", {StrCat("Device: ", DeviceLabel(*d))}};
}

Result<ActionResult> ExecRevokeDevice(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "device_id");
  if (!deps.Devices->Get(id)) return Fail(ErrorKind::kNotFound, "device not found");
  if (!deps.Records->UpdateDeviceField(id, "approved", int64_t{0})) return StoreFailed();
  deps.Devices->Revoke(id);
  auto recorded = Record(deps, approver, sigs, "REVOKE", "system", id, TextsPayload({{"device_id", id}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "revoked"}, {"device_id", id}};
}

Result<Descriptor> BuildSetDeviceOwner(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const std::string id = TextParam(params, "device_id");
  const std::string owner_id = TextParam(params, "owner_signer_id");
  if (id.empty()) return Fail(ErrorKind::kInvalid, "device_id is required");
  port::DevicePtr d = deps.Devices->Get(id);
  if (!d) return Fail(ErrorKind::kNotFound, "device not found");
  if (!core::access::IsAdmin(proposer)) return Fail(ErrorKind::kForbidden, "insufficient role to change device ownership");
  std::string owner_line = "Owner: (none \xE2\x80\x94 ownership cleared)";
  if (!owner_id.empty()) {
    port::SignerPtr owner = deps.Signers->Get(owner_id);
    if (!owner) return Fail(ErrorKind::kInvalid, "owner_signer_id is not a registered signer");
    if (!owner->Approved) return Fail(ErrorKind::kInvalid, "owner_signer_id names a signer that is not approved yet");
    owner_line = StrCat("Owner: ", SignerLabel(*owner));
  }
  return Descriptor{"system", id, "Set device owner", {StrCat("Device: ", DeviceLabel(*d)), owner_line}};
}

Result<ActionResult> ExecSetDeviceOwner(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                        const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "device_id");
  const std::string owner_id = TextParam(pending.Params, "owner_signer_id");
  if (!deps.Devices->Get(id)) return Fail(ErrorKind::kNotFound, "device not found");
  if (!owner_id.empty()) {
    port::SignerPtr owner = deps.Signers->Get(owner_id);
    if (!owner || !owner->Approved) return Fail(ErrorKind::kInvalid, "owner_signer_id is no longer an approved signer");
  }
  if (!deps.Records->UpdateDeviceField(id, "owner_signer_id", owner_id)) return StoreFailed();
  deps.Devices->SetOwner(id, owner_id);
  auto recorded = Record(deps, approver, sigs, "UPDATE", "system", id,
                         TextsPayload({{"device_id", id}, {"owner_signer_id", owner_id}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "owner_set"}, {"device_id", id}, {"owner_signer_id", owner_id}};
}

}  // namespace

void AddSystemActions(ActionTable& t) {
  t["freeze"] = {BuildFreeze, ExecFreeze};
  t["unfreeze"] = {BuildUnfreeze, ExecUnfreeze};
  t["revoke_device"] = {BuildRevokeDevice, ExecRevokeDevice};
  t["set_device_owner"] = {BuildSetDeviceOwner, ExecSetDeviceOwner};
  AddInventoryActions(t);
}

}  // namespace kovrin::webadmin::internal
