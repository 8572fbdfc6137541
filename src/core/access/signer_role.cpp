/*
 * The record's role text becomes a Role compared by enum order, which must therefore rise with
 * rank; the group check reads the text itself.
 */
#include "core/access/signer_role.h"

namespace kovrin::core::access {

Role RoleOf(std::string_view role_text) {
  auto r = ParseRole(role_text);
  return r ? *r : Role::kUser;
}

Role RoleOf(const signer::SignerRecord& s) { return RoleOf(s.Role); }

bool IsAdmin(const signer::SignerRecord& s) { return RoleOf(s) >= Role::kAdmin; }

bool IsGroupAdmin(const signer::SignerRecord& s) { return s.Role == "admin" && !s.ServerGroup.empty(); }

bool Outranks(const signer::SignerRecord& actor, std::string_view target_role) {
  const Role a = RoleOf(actor);
  // Root needs its own case, since the strict comparison below refuses equals.
  if (a == Role::kRoot) return true;
  return a > RoleOf(target_role);
}

}  // namespace kovrin::core::access
