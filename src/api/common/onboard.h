// What the registration of signers and devices and the admins' changes to
// them share across the families: the verification code, the ledger entries
// of an admin change and the 409 text of a key that another peer holds.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/ledger/entry.h"
#include "logging/logging.h"
#include "port/audit_log.h"

namespace kovrin::api::common {

// The text appended to the registries' key-mismatch error in the 409 answer.
inline constexpr std::string_view kRevokeFirst = " \xe2\x80\x94 ask an admin to revoke the old one first";

// A uniformly random integer 0 to 9999 as four digits ("%04d"), drawn from the
// system's random source by rejection (no value is likelier than another).
// Fails only when the random source fails.
[[nodiscard]] Result<std::string> DrawVerificationCode();

}  // namespace kovrin::api::common
