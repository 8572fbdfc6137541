/*
 * Checks the base64, URL-safe base64 and hex codecs against exact output and exact error text.
 * Standard base64 and hex run in both directions, the URL-safe form as an encoder alone. Refusals
 * are compared as whole messages, so rewording one breaks a test here.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace kovrin::base {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // n runs from 0 to 256 inclusive, so each remainder modulo 3, and with it each padding length,
  // comes up; byte 0xff is part of the last input alone.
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
  // The number is the offset where decoding stops: "Z===" fails at 1, where a second digit is due,
  // and "Zm9" at 3, its length.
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
  // Line breaks between groups are skipped, not refused.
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

}  // namespace
}  // namespace kovrin::base
