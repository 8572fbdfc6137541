// Group 1: changing and removing signers.
#include <optional>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin::internal {
namespace {

using core::access::Outranks;
using core::access::ParseRole;
using core::access::Role;
using core::signer::SignerRecord;

Error CannotChangeRole(const SignerRecord& actor, std::string_view target_role) {
  return Fail(ErrorKind::kForbidden, StrCat(actor.Role, " cannot change the role of a ", target_role, " signer"));
}

struct PromoteArgs {
  std::string target_id;
  std::string target_role;
};

PromoteArgs ReadPromote(const ActionParams& params) {
  return {TextParam(params, "target_key_id"), TextParam(params, "target_role")};
}

// The checks from the role parser on, shared by both steps; gives the target.
Result<port::SignerPtr> CheckPromote(const Deps& deps, const SignerRecord& actor, const PromoteArgs& a,
                                     bool at_exec) {
  auto role = ParseRole(a.target_role);
  if (!role) return Fail(ErrorKind::kInvalid, role.error().message());
  if (!RoleOf(actor).CanPromote(*role)) {
    if (at_exec) return Fail(ErrorKind::kForbidden, "not permitted");
    return Fail(ErrorKind::kForbidden, StrCat(actor.Role, " cannot promote to ", a.target_role));
  }
  if (a.target_id == actor.SignerID) return Fail(ErrorKind::kForbidden, "cannot change your own role");
  port::SignerPtr target = deps.Signers->Get(a.target_id);
  if (!target) return Fail(ErrorKind::kNotFound, "target signer not found");
  if (!Outranks(actor, target->Role)) return CannotChangeRole(actor, target->Role);
  return target;
}

Result<Descriptor> BuildPromote(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const PromoteArgs a = ReadPromote(params);
  if (a.target_id.empty() || a.target_role.empty()) return Fail(ErrorKind::kInvalid, "target_key_id and target_role are required");
  auto target = CheckPromote(deps, proposer, a, false);
  if (!target) return target.error();
  return Descriptor{"admin", a.target_id, "Promote signer role",
                    {StrCat("Signer: ", SignerLabel(**target)), StrCat("New role: ", a.target_role)}};
}

Result<ActionResult> ExecPromote(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                 const Signatures& sigs) {
  const PromoteArgs a = ReadPromote(pending.Params);
  auto target = CheckPromote(deps, approver, a, true);
  if (!target) return target.error();
  // The rank test is made again on the record the change replaces, under the
  // registry's write lock, so a role changed since the check above is seen.
  std::string previous_role;
  std::string name;
  std::string refused_role;
  const bool changed = deps.Signers->UpdateIfPresent(
      a.target_id,
      [&](const SignerRecord& cur) {
        if (Outranks(approver, cur.Role)) return true;
        refused_role = cur.Role;
        return false;
      },
      [&](SignerRecord& rec) {
        previous_role = rec.Role;
        name = rec.Name;
        rec.Role = a.target_role;
      });
  if (!changed) {
    if (!deps.Signers->Get(a.target_id)) return Fail(ErrorKind::kNotFound, "target signer not found");
    return CannotChangeRole(approver, refused_role);
  }
  if (!deps.Records->UpdateSignerField(a.target_id, "role", a.target_role)) {
    deps.Signers->UpdateIfPresent(a.target_id, nullptr, [&](SignerRecord& rec) { rec.Role = previous_role; });
    return StoreFailed();
  }
  auto recorded = Record(deps, approver, sigs, "PROMOTE", "admin", a.target_id,
                         TextsPayload({{"name", name},
                                       {"previous_role", previous_role},
                                       {"target_key_id", a.target_id},
                                       {"target_role", a.target_role}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "promoted"}, {"target_key_id", a.target_id}, {"new_role", a.target_role}};
}

// The checks after the empty id, on the target as it stands; shared by both
// steps. Ok when `actor` may revoke `target`.
Status CheckRevokeOf(const SignerRecord& actor, const SignerRecord& target) {
  if (RoleOf(target) == Role::kRoot) return Fail(ErrorKind::kForbidden, "cannot revoke root signer");
  if (target.SignerID == actor.SignerID) return Fail(ErrorKind::kForbidden, "cannot revoke yourself");
  if (!Outranks(actor, target.Role)) {
    return Fail(ErrorKind::kForbidden, StrCat(actor.Role, " cannot revoke a ", target.Role, " signer"));
  }
  return Ok();
}

Result<port::SignerPtr> CheckRevoke(const Deps& deps, const SignerRecord& actor, const std::string& id) {
  port::SignerPtr target = deps.Signers->Get(id);
  if (!target) return Fail(ErrorKind::kNotFound, "signer not found");
  if (auto st = CheckRevokeOf(actor, *target); !st) return st.error();
  return target;
}

Result<Descriptor> BuildRevokeSigner(const Deps& deps, const SignerRecord& proposer, const ActionParams& params) {
  const std::string id = TextParam(params, "signer_id");
  if (id.empty()) return Fail(ErrorKind::kInvalid, "signer_id is required");
  auto target = CheckRevoke(deps, proposer, id);
  if (!target) return target.error();
  return Descriptor{"admin", id, "Revoke signer access",
                    {StrCat("Signer: ", SignerLabel(**target)), StrCat("Role: ", (*target)->Role)}};
}

Result<ActionResult> ExecRevokeSigner(const Deps& deps, const SignerRecord& approver, const PendingAction& pending,
                                      const Signatures& sigs) {
  const std::string id = TextParam(pending.Params, "signer_id");
  // The checks and the removal are one registry step on the record as it is
  // then, so a role raised since the proposal (to root, say) is seen.
  std::optional<Status> refused;
  bool unsaved = false;
  std::string name;
  std::string role;
  const bool present = deps.Signers->Edit(id, [&](SignerRecord& cur) {
    if (auto st = CheckRevokeOf(approver, cur); !st) {
      refused = std::move(st);
      return port::EditVerdict::kKeep;
    }
    if (!deps.Records->DeleteSigner(id)) {
      unsaved = true;
      return port::EditVerdict::kKeep;
    }
    name = cur.Name;
    role = cur.Role;
    return port::EditVerdict::kRemove;
  });
  if (!present) return Fail(ErrorKind::kNotFound, "signer not found");
  if (refused) return refused->error();
  if (unsaved) return StoreFailed();
  auto recorded = Record(deps, approver, sigs, "REVOKE", "admin", id,
                         TextsPayload({{"name", name}, {"role", role}, {"signer_id", id}}));
  if (!recorded) return recorded.error();
  return ActionResult{{"status", "revoked"}, {"signer_id", id}};
}

}  // namespace

void AddSignerActions(ActionTable& t) {
  t["promote"] = {BuildPromote, ExecPromote};
  t["revoke_signer"] = {BuildRevokeSigner, ExecRevokeSigner};
}

}  // namespace kovrin::webadmin::internal
