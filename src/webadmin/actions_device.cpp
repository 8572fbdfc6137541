// Group 2, the enrolled-device actions: revoking a device and setting its
// owner, each a change of port::DeviceChanges.
#include "base/strings.h"
#include "port/admin.h"
#include "port/admin_devices.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::signer::SignerRecord;

// Revokes enrolled devices and changes their owners, each in two steps. The Build half runs the
// matching check on deps.DeviceChanges and describes the device it found; the Exec half reads the
// same ids again from the PendingAction and calls the change with the approver's signatures. Build
// alters nothing, and an error from either step is returned to the caller unchanged.
Result<Descriptor> BuildRevokeDevice(const Deps& deps, const SignerRecord&, const ActionParams& params) {
  const std::string id = TextParam(params, "device_id");
  auto d = deps.DeviceChanges->CheckRevoke(id);
  if (!d) return d.error();
  // Two dereferences: the first opens the Result, the second follows the pointer to the device
  // inside it.
  return Descriptor{"system", id, "Revoke enrolled device", {StrCat("Device: ", DeviceLabel(**d))}};
}

Result<ActionResult> ExecRevokeDevice(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "device_id");
  if (auto st = deps.DeviceChanges->Revoke(ActorOf(deps, approver, sigs), id, std::nullopt); !st) return st.error();
  return ActionResult{{"status", "revoked"}, {"device_id", id}};
}

Result<Descriptor> BuildSetDeviceOwner(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const std::string id = TextParam(params, "device_id");
  // Takes the proposer's record itself, where the change in ExecSetDeviceOwner takes an actor made
  // by ActorOf.
  auto target = deps.DeviceChanges->CheckSetOwner(proposer, id, TextParam(params, "owner_signer_id"));
  if (!target) return target.error();
  // A successful check without an Owner means that ownership is being removed, and the descriptor
  // says so outright. In the literal, the space after \x94 matters: a hex escape swallows every
  // hex digit that follows it.
  const std::string owner_line = target->Owner ? StrCat("Owner: ", SignerLabel(*target->Owner))
                                               : std::string("Owner: (none \xE2\x80\x94 ownership cleared)");
  return Descriptor{"system", id, "Set device owner", {StrCat("Device: ", DeviceLabel(*target->Device)), owner_line}};
}

Result<ActionResult> ExecSetDeviceOwner(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                        const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "device_id");
  const std::string owner_id = TextParam(pending.Params, "owner_signer_id");
  // The owner id goes through as the parameter gave it, and the result below repeats that same
  // text.
  if (auto st = deps.DeviceChanges->SetOwner(ActorOf(deps, approver, sigs), id, owner_id); !st) return st.error();
  return ActionResult{{"status", "owner_set"}, {"device_id", id}, {"owner_signer_id", owner_id}};
}

}  // namespace

void AddDeviceActions(ActionTable& t) {
  t["revoke_device"] = {BuildRevokeDevice, ExecRevokeDevice};
  t["set_device_owner"] = {BuildSetDeviceOwner, ExecSetDeviceOwner};
}

}  // namespace kovrin::webadmin::internal
