// Signer roles and approval tiers, with every permission rule of the system.
// Roles are ordered user < admin < super_admin < root; the user role passes
// no permission check. All functions are pure and thread-safe.
#pragma once

#include <compare>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::core::access {

class ApprovalTier;

class Role {
 public:
  static const Role kUser;  // -1: registered phones that cannot approve
  static const Role kAdmin;  // 0
  static const Role kSuperAdmin;  // 1
  static const Role kRoot;  // 2

  // The user role.
  constexpr Role() = default;

  constexpr int value() const { return v_; }
  constexpr auto operator<=>(const Role&) const = default;

  // "admin", "super_admin", "root"; "unknown" for every other value, the user
  // role included.
  std::string_view String() const;

  // `target` is the role to be given: root may give any role, super_admin
  // only admin or user.
  bool CanPromote(Role target) const;
  // `target` is the role of the signer to be revoked: root always,
  // super_admin only an admin.
  bool CanRevoke(Role target) const;
  bool CanCreateServerGroup() const { return IsSuperAdminOrAbove(); }
  bool CanDeleteServerGroup() const { return IsSuperAdminOrAbove(); }
  bool CanAssignAdminToGroup() const { return IsSuperAdminOrAbove(); }
  bool CanCreateServer() const { return IsSuperAdminOrAbove(); }
  bool CanMoveServer() const { return IsSuperAdminOrAbove(); }
  bool CanDeleteServer() const { return IsSuperAdminOrAbove(); }
  bool CanApproveDevice() const { return IsAdminOrAbove(); }
  bool CanDeleteDevice() const { return IsSuperAdminOrAbove(); }
  bool CanCreateRule() const { return IsAdminOrAbove(); }
  // Renaming the signer registered at `registered_at`: an admin while less
  // than 7 days have passed since then, super_admin and root always.
  bool CanEditAlias(Time registered_at, const Clock& clock = base::SystemClock()) const;
  bool CanApprove(ApprovalTier tier) const;
  bool CanGrantNetworkAccess() const { return IsSuperAdminOrAbove(); }
  bool CanManageNotifyChannels() const { return *this == kRoot; }
  // `kind` is "soft" (super_admin, root) or "hard" (root only); any other
  // text allows nobody.
  bool CanUnfreeze(std::string_view kind) const;
  bool IsSuperAdminOrAbove() const { return *this == kSuperAdmin || *this == kRoot; }

 private:
  constexpr explicit Role(int v) : v_(v) {}
  bool IsAdminOrAbove() const { return *this == kAdmin || IsSuperAdminOrAbove(); }

  int v_ = -1;
};

inline constexpr Role Role::kUser{-1};
inline constexpr Role Role::kAdmin{0};
inline constexpr Role Role::kSuperAdmin{1};
inline constexpr Role Role::kRoot{2};

// Role texts as stored and sent: "root", "super_admin", "admin"; "user",
// "signer" and "" are the user role. Case-sensitive. Any other text gives the
// error "unknown role: %s" (callers that go on treat it as the user role).
[[nodiscard]] Result<Role> ParseRole(std::string_view text);

// The tier of approval a chain needs.
class ApprovalTier {
 public:
  static const ApprovalTier kAdmin;  // 0
  static const ApprovalTier kSuperAdmin;  // 1

  constexpr ApprovalTier() = default;
  constexpr explicit ApprovalTier(int v) : v_(v) {}
  constexpr int value() const { return v_; }
  constexpr auto operator<=>(const ApprovalTier&) const = default;

  // "admin", "super_admin", else "unknown".
  std::string_view String() const;

 private:
  int v_ = 0;
};

inline constexpr ApprovalTier ApprovalTier::kAdmin{0};
inline constexpr ApprovalTier ApprovalTier::kSuperAdmin{1};

}  // namespace kovrin::core::access
