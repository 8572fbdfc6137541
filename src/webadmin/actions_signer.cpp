// Group 1: changing and removing signers, both changes of
// port::SignerChanges (Build its check, Exec the change).
#include "base/strings.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::signer::SignerRecord;

// Promotes signers to a new role and revokes their access. Build refuses missing parameters, runs
// the matching check on deps.SignerChanges and describes the signer it returns; Exec reads the
// stored parameters again and makes the change with the approver's signatures. This reader serves
// both halves of a promotion, so they work on the same signer and role.
port::RolePromotionRequest ReadPromote(const ActionParams& params) {
  return {TextParam(params, "target_key_id"), TextParam(params, "target_role")};
}

Result<Descriptor> BuildPromote(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const port::RolePromotionRequest a = ReadPromote(params);
  // Tested here so that a missing field gets a message with the parameter names, before the check
  // sees the request.
  if (a.SignerID.empty() || a.Role.empty()) {
    return Fail(ErrorKind::kInvalid, "target_key_id and target_role are required");
  }
  auto target = deps.SignerChanges->CheckPromote(ActorOf(deps, proposer), a);
  if (!target) return target.error();
  // The resource is the target_key_id text, while the label comes from the signer record the check
  // found.
  return Descriptor{"admin", a.SignerID, "Promote signer role",
                    {StrCat("Signer: ", SignerLabel(*target)), StrCat("New role: ", a.Role)}};
}

Result<ActionResult> ExecPromote(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                 const Signatures& sigs) {
  const port::RolePromotionRequest a = ReadPromote(pending.Params);
  // The value returned on success is not used; the answer repeats the signer and role that were
  // asked for.
  auto before = deps.SignerChanges->Promote(ActorOf(deps, approver, sigs), a);
  if (!before) return before.error();
  return ActionResult{{"status", "promoted"}, {"target_key_id", a.SignerID}, {"new_role", a.Role}};
}

Result<Descriptor> BuildRevokeSigner(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const std::string id = TextParam(params, "signer_id");
  if (id.empty()) return Fail(ErrorKind::kInvalid, "signer_id is required");
  auto target = deps.SignerChanges->CheckRevoke(ActorOf(deps, proposer), id);
  if (!target) return target.error();
  // Shows the role the signer holds now, so the approver can see what access is being taken away.
  return Descriptor{"admin", id, "Revoke signer access",
                    {StrCat("Signer: ", SignerLabel(*target)), StrCat("Role: ", target->Role)}};
}

Result<ActionResult> ExecRevokeSigner(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "signer_id");
  // Only success or failure is read from the result, and a refusal reaches the caller as it is.
  auto revoked = deps.SignerChanges->Revoke(ActorOf(deps, approver, sigs), id);
  if (!revoked) return revoked.error();
  return ActionResult{{"status", "revoked"}, {"signer_id", id}};
}

}  // namespace

void AddSignerActions(ActionTable& t) {
  // The action is called "promote", but the new role is whatever target_role names, as far as
  // CheckPromote and Promote accept it.
  t["promote"] = {BuildPromote, ExecPromote};
  t["revoke_signer"] = {BuildRevokeSigner, ExecRevokeSigner};
}

}  // namespace kovrin::webadmin::internal
