#include "core/access/signer_role.h"

namespace kovrin::core::access {

Role RoleOf(std::string_view role_text) {
  auto r = ParseRole(role_text);
  return r ? *r : Role::kUser;
}

Role RoleOf(const signer::SignerRecord& s) { return RoleOf(s.Role); }

bool IsAdmin(const signer::SignerRecord& s) { return RoleOf(s) >= Role::kAdmin; }

bool IsGroupAdmin(const signer::SignerRecord& s) { return s.Role == "admin" && !s.ServerGroup.empty(); }

}  // namespace kovrin::core::access
