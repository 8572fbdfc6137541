#include "core/signer/push_token.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::core::signer {
namespace {

TEST(ShortToken, KeepsTheEndsAtCharacterBoundaries) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", "12345678"},
      {"123456789", "1234…6789"},
      {"a1b2c3d4e5f60718293a4b5c6d7e8f90", "a1b2…8f90"},
      // Multi-byte characters count as one each and are never cut.
      {"ééééééééé", "éééé…éééé"},
      {"ééééé", "ééééé"},
      // A stray byte counts as one character.
      {"\xff\xff\xff\xff\xffzzzz", "\xff\xff\xff\xff…zzzz"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortToken(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace kovrin::core::signer
