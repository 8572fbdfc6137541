#include "core/access/signer_role.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::core::access {
namespace {

signer::SignerRecord WithRole(std::string role) {
  signer::SignerRecord s;
  s.SignerID = "actor";
  s.Role = std::move(role);
  return s;
}

// Root acts on anyone, root included; below root only a strictly lower role
// gives way; a role text that names no role ranks as a plain user on either side.
TEST(SignerRole, Outranks) {
  struct Case {
    const char* actor;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"root", "root", true},          {"root", "super_admin", true},   {"root", "user", true},
      {"super_admin", "root", false},  {"super_admin", "super_admin", false},
      {"super_admin", "admin", true},  {"super_admin", "user", true},   {"super_admin", "bogus", true},
      {"admin", "super_admin", false}, {"admin", "admin", false},       {"admin", "user", true},
      {"admin", "", true},             {"user", "user", false},         {"user", "bogus", false},
      {"bogus", "user", false},        {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outranks(WithRole(c.actor), c.target), c.want) << c.actor << " over " << c.target;
  }
}

}  // namespace
}  // namespace kovrin::core::access
