#include "base/bytes.h"

#include <gtest/gtest.h>

#include <set>

namespace kovrin::base {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t n = 0; n <= all.size(); n += 1) {
    Bytes in(all.begin(), all.begin() + static_cast<long>(n));
    auto out = Base64Decode(Base64Encode(in));
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(*out, in);
  }
  EXPECT_EQ(Base64Encode(ToBytes("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(ToBytes("foo")), "Zm9v");
}

TEST(Base64URL, UnpaddedURLAlphabet) {
  // 0xfb 0xff gives "+/8=" in the standard alphabet.
  EXPECT_EQ(Base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64URLEncode(ToBytes("f")), "Zg");
  EXPECT_EQ(Base64URLEncode(ToBytes("fo")), "Zm8");
  EXPECT_EQ(Base64URLEncode(ToBytes("foo")), "Zm9v");
  EXPECT_EQ(Base64URLEncode({}), "");
}

TEST(Base64, RefusesBadInputWithPosition) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm==Zm9v", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm9v_-", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  auto lf = Base64Decode("Zm9v\r\nYmFy");
  ASSERT_TRUE(lf);
  EXPECT_EQ(AsText(*lf), "foobar");
}

TEST(Hex, LowerCaseAndErrors) {
  EXPECT_EQ(HexEncode(ToBytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(*HexDecode("01ABff"), ToBytes("\x01\xab\xff"));
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(AsBytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, VersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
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
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace kovrin::base
