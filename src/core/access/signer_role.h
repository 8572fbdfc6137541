// The role questions asked of a signer record: the one place that reads a
// signer's role text.
#pragma once

#include <string_view>

#include "core/access/role.h"
#include "core/signer/signer.h"

namespace kovrin::core::access {

// The role a stored text names; texts that name no role count as the user role.
Role RoleOf(std::string_view role_text);
Role RoleOf(const signer::SignerRecord& s);

// Admin or above.
bool IsAdmin(const signer::SignerRecord& s);

// An admin confined to the servers of one group ("admin" with a group).
bool IsGroupAdmin(const signer::SignerRecord& s);

// Whether `actor` may act on a signer holding `target_role` (change its role,
// revoke it): root on any signer, everyone else only on signers below its own
// role. Without this a super_admin could demote root, or another super_admin,
// and take its place.
bool Outranks(const signer::SignerRecord& actor, std::string_view target_role);

}  // namespace kovrin::core::access
