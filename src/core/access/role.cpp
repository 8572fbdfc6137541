/*
 * Answers what each signer role permits and converts roles and tiers between values and text. The
 * checks test for exact role values, not ranges, so a role outside the four known ones passes none
 * of them. Role::String and ParseRole are not exact inverses: the user role prints as "unknown", a
 * text that ParseRole rejects.
 */
#include "core/access/role.h"

#include "base/strings.h"

namespace kovrin::core::access {

namespace {
constexpr Duration kAdminAliasWindow = Duration::Hours(7 * 24);
}  // namespace

std::string_view Role::String() const {
  if (*this == kAdmin) return "admin";
  if (*this == kSuperAdmin) return "super_admin";
  if (*this == kRoot) return "root";
  return "unknown";
}

bool Role::CanPromote(Role target) const {
  if (*this == kRoot) return true;
  if (*this == kSuperAdmin) return target == kAdmin || target == kUser;
  return false;
}

bool Role::CanRevoke(Role target) const {
  if (*this == kRoot) return true;
  if (*this == kSuperAdmin) return target == kAdmin;
  return false;
}

bool Role::CanEditAlias(Time registered_at, const Clock& clock) const {
  if (IsSuperAdminOrAbove()) return true;
  // The bound is strict: with a window of 168 hours, an admin is refused from the moment exactly
  // 168 hours have passed.
  if (*this == kAdmin) return clock.Now().Sub(registered_at) < kAdminAliasWindow;
  return false;
}

bool Role::CanApprove(ApprovalTier tier) const {
  if (tier == ApprovalTier::kAdmin) return IsAdminOrAbove();
  if (tier == ApprovalTier::kSuperAdmin) return IsSuperAdminOrAbove();
  // A tier built from another number, such as ApprovalTier(2), is approved by nobody, root
  // included.
  return false;
}

bool Role::CanUnfreeze(std::string_view kind) const {
  if (kind == "soft") return IsSuperAdminOrAbove();
  if (kind == "hard") return *this == kRoot;
  return false;
}

Result<Role> ParseRole(std::string_view text) {
  if (text == "root") return Role::kRoot;
  if (text == "super_admin") return Role::kSuperAdmin;
  if (text == "admin") return Role::kAdmin;
  if (text == "user" || text == "signer" || text.empty()) return Role::kUser;
  return Error::Of(base::ErrorKind::kInvalid, StrCat("unknown role: ", text));
}

std::string_view ApprovalTier::String() const {
  if (*this == kAdmin) return "admin";
  if (*this == kSuperAdmin) return "super_admin";
  return "unknown";
}

}  // namespace kovrin::core::access
