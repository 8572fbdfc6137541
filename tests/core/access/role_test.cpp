/*
 * Checks access roles as an ordered scale and the permissions drawn from it. Order, text and
 * parsing come first, and then a table runs the predicates that take no argument against the four
 * roles. The remaining tests cover permissions that also depend on another role, an approval tier,
 * a freeze level or the age of an alias. The role constants are shared and never changed, and only
 * the alias test needs a clock.
 */
#include "core/access/role.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_env.h"

namespace kovrin::core::access {
namespace {

const Role kUser = Role::kUser, kAdmin = Role::kAdmin, kSuper = Role::kSuperAdmin, kRoot = Role::kRoot;
// The loops below cover just the roles listed here, so a new role must be added for them to test
// it.
const std::vector<Role> kAll = {kUser, kAdmin, kSuper, kRoot};

// The numbers are pinned as well as the order. A default Role equals kUser, so a role that was
// never set ranks lowest.
TEST(Role, OrderAndText) {
  EXPECT_LT(kUser, kAdmin);
  EXPECT_LT(kAdmin, kSuper);
  EXPECT_LT(kSuper, kRoot);
  EXPECT_EQ(kUser.value(), -1);
  EXPECT_EQ(kAdmin.value(), 0);
  EXPECT_EQ(kSuper.value(), 1);
  EXPECT_EQ(kRoot.value(), 2);
  // A plain user prints as "unknown", although ParseRole takes "user": text and parsing are not
  // inverses for this role.
  EXPECT_EQ(kUser.String(), "unknown");
  EXPECT_EQ(kAdmin.String(), "admin");
  EXPECT_EQ(kSuper.String(), "super_admin");
  EXPECT_EQ(kRoot.String(), "root");
  EXPECT_EQ(Role(), kUser);
}

TEST(Role, ParseRole) {
  struct Case {
    const char* text;
    Role want;
  };
  // Besides "user", both "signer" and empty text are accepted as the plain user and are not
  // errors.
  for (const Case& c : {Case{"root", kRoot}, Case{"super_admin", kSuper}, Case{"admin", kAdmin}, Case{"user", kUser},
                        Case{"signer", kUser}, Case{"", kUser}}) {
    auto r = ParseRole(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Matching is exact: capitals, a missing underscore or a leading space are refused, and the
  // message repeats the text as it was given.
  for (const char* bad : {"Admin", "ROOT", "superadmin", " admin", "owner"}) {
    auto r = ParseRole(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("unknown role: ") + bad);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid);
  }
}

// Each predicate without an argument, and the roles that pass it.
TEST(Role, PermissionTable) {
  using Pred = bool (Role::*)() const;
  struct Row {
    const char* name;
    Pred pred;
    std::vector<Role> allowed;
  };
  const std::vector<Row> rows = {
      {"CanCreateServerGroup", &Role::CanCreateServerGroup, {kSuper, kRoot}},
      {"CanDeleteServerGroup", &Role::CanDeleteServerGroup, {kSuper, kRoot}},
      {"CanAssignAdminToGroup", &Role::CanAssignAdminToGroup, {kSuper, kRoot}},
      {"CanCreateServer", &Role::CanCreateServer, {kSuper, kRoot}},
      {"CanMoveServer", &Role::CanMoveServer, {kSuper, kRoot}},
      {"CanDeleteServer", &Role::CanDeleteServer, {kSuper, kRoot}},
      {"CanApproveDevice", &Role::CanApproveDevice, {kAdmin, kSuper, kRoot}},
      {"CanDeleteDevice", &Role::CanDeleteDevice, {kSuper, kRoot}},
      {"CanCreateRule", &Role::CanCreateRule, {kAdmin, kSuper, kRoot}},
      {"CanGrantNetworkAccess", &Role::CanGrantNetworkAccess, {kSuper, kRoot}},
      {"CanManageNotifyChannels", &Role::CanManageNotifyChannels, {kRoot}},
      {"IsSuperAdminOrAbove", &Role::IsSuperAdminOrAbove, {kSuper, kRoot}},
  };
  for (const Row& row : rows) {
    for (Role r : kAll) {
      // The expected value is membership in the row's list, so a role left out of a row must be
      // refused, not merely go untested.
      const bool want = std::find(row.allowed.begin(), row.allowed.end(), r) != row.allowed.end();
      EXPECT_EQ((r.*row.pred)(), want) << row.name << " for " << r.value();
    }
  }
}

TEST(Role, PromoteAndRevoke) {
  for (Role target : kAll) {
    EXPECT_TRUE(kRoot.CanPromote(target));
    // A super admin can promote both a user and an admin but revoke only an admin. Other super
    // admins and roots are out of reach either way.
    EXPECT_EQ(kSuper.CanPromote(target), target == kAdmin || target == kUser) << target.value();
    EXPECT_FALSE(kAdmin.CanPromote(target));
    EXPECT_FALSE(kUser.CanPromote(target));

    EXPECT_TRUE(kRoot.CanRevoke(target));
    EXPECT_EQ(kSuper.CanRevoke(target), target == kAdmin) << target.value();
    EXPECT_FALSE(kAdmin.CanRevoke(target));
    EXPECT_FALSE(kUser.CanRevoke(target));
  }
}

TEST(Role, CanApproveByTier) {
  // The last two tiers lie outside the named ones, and even root may not approve them. A bare
  // comparison of numbers would let root, at 2, approve tier 2 and a user, at -1, approve tier -1.
  const ApprovalTier admin = ApprovalTier::kAdmin, super = ApprovalTier::kSuperAdmin, other(2), negative(-1);
  EXPECT_FALSE(kUser.CanApprove(admin));
  EXPECT_TRUE(kAdmin.CanApprove(admin));
  EXPECT_TRUE(kSuper.CanApprove(admin));
  EXPECT_TRUE(kRoot.CanApprove(admin));
  EXPECT_FALSE(kUser.CanApprove(super));
  EXPECT_FALSE(kAdmin.CanApprove(super));
  EXPECT_TRUE(kSuper.CanApprove(super));
  EXPECT_TRUE(kRoot.CanApprove(super));
  for (Role r : kAll) {
    EXPECT_FALSE(r.CanApprove(other));
    EXPECT_FALSE(r.CanApprove(negative));
  }
  EXPECT_EQ(admin.String(), "admin");
  EXPECT_EQ(super.String(), "super_admin");
  EXPECT_EQ(other.String(), "unknown");
}

TEST(Role, CanUnfreeze) {
  EXPECT_FALSE(kUser.CanUnfreeze("soft"));
  EXPECT_FALSE(kAdmin.CanUnfreeze("soft"));
  EXPECT_TRUE(kSuper.CanUnfreeze("soft"));
  EXPECT_TRUE(kRoot.CanUnfreeze("soft"));
  EXPECT_FALSE(kSuper.CanUnfreeze("hard"));
  EXPECT_TRUE(kRoot.CanUnfreeze("hard"));
  // An unknown level is refused to everyone, root included, and the level's case counts.
  for (Role r : kAll) {
    EXPECT_FALSE(r.CanUnfreeze("Soft"));
    EXPECT_FALSE(r.CanUnfreeze(""));
  }
}

TEST(Role, CanEditAliasWindow) {
  testing::FakeClock clock;
  const Time now = clock.Now();
  const Duration day = Duration::Hours(24);
  // The first argument is a time in the past: six days back is inside an admin's window, eight
  // days back outside.
  EXPECT_TRUE(kAdmin.CanEditAlias(now.Add(-day * 6), clock));
  EXPECT_FALSE(kAdmin.CanEditAlias(now.Add(-day * 8), clock));
  // The window is "less than 7 days": exactly 7 days is outside it.
  EXPECT_TRUE(kAdmin.CanEditAlias(now.Add(-day * 7 + Duration::Nanoseconds(1)), clock));
  EXPECT_FALSE(kAdmin.CanEditAlias(now.Add(-day * 7), clock));
  // These roles have no window, so even a zero Time passes.
  for (Role r : {kSuper, kRoot}) {
    EXPECT_TRUE(r.CanEditAlias(now.Add(-day * 8), clock));
    EXPECT_TRUE(r.CanEditAlias(Time(), clock));
  }
  // A user is refused even at age zero, so the window never comes into play.
  EXPECT_FALSE(kUser.CanEditAlias(now, clock));
}

}  // namespace
}  // namespace kovrin::core::access
