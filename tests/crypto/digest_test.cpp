/*
 * Checks the SHA-256 and SHA-1 digests against fixed results, the form and spread of generated
 * UUIDs, and the comparison of byte strings.
 */
#include "crypto/digest.h"
#include "crypto/sha1.h"

#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"

namespace kovrin::crypto {
namespace {

using base::AsBytes;

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(AsBytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha1, KnownVectors) {
  // FIPS 180 examples, and a text long enough to take two blocks.
  const struct {
    // The last input has 56 bytes; with one padding byte and an 8-byte length that makes 65, one
    // more than a 64-byte block holds.
    std::string_view in, hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(Sha1(AsBytes(c.in))), c.hex) << c.in;
}

TEST(Uuid, VersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
    // Index 14 is the version digit and index 19 the variant digit, whose top two bits must be 10,
    // hence 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    EXPECT_EQ((*u)[8], '-');
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ConstantTimeEqual, LengthsAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shorter string that is a prefix of the other must still compare unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace kovrin::crypto
