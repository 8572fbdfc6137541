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

}  // namespace kovrin::core::access
