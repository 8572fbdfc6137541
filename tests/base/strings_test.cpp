/*
 * Covers the text helpers: joining, quoting, UTF-8 checks and repair, trimming, case folding,
 * splitting and integer parsing. Many inputs are raw bytes, because invalid or cut UTF-8 has to be
 * handled byte by byte and not dropped.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace kovrin::base {
namespace {

TEST(StrCat, MixesTextAndNumbers) {
  // The char ' ' must come out as a space, not as the number 32.
  EXPECT_EQ(StrCat("step ", 3, " of ", int64_t{-12}, ' ', std::string("x"), size_t{7}), "step 3 of -12 x7");
}

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable stays
      {"\xc2\xa0", "\"\\u00a0\""},  // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xff" "a", "\"\\xffa\""},  // invalid byte
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Utf8, ValidationAndReplacementPerByte) {
  EXPECT_TRUE(IsValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc0\x80"));  // overlong
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xe2\x82"));  // truncated
  // The two bytes of the cut sequence give two U+FFFD, and the "z" after them survives.
  EXPECT_EQ(ToValidUTF8("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");

  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"), 3u);  // é € 🔑
  EXPECT_EQ(CodePointCount("a\xFF\xFE" "b"), 4u);  // each invalid byte is one
  EXPECT_EQ(CodePointCount("\xE2\x82"), 2u);  // a cut sequence: one per byte
}

TEST(Trim, UnicodeSpaceBothEnds) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");
  // All trailing slashes go, while the pair inside stays.
  EXPECT_EQ(TrimRightChar("http://x//", '/'), "http://x");
}

TEST(EqualFold, AsciiAndSpecialFolds) {
  EXPECT_TRUE(EqualFold("Signer_ID", "signer_id"));
  // Three bytes equal one here, so unequal byte lengths alone are no reason to refuse.
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("signer", "signers"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

TEST(EqualFoldASCII, FoldsLettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("\xe2\x84\xaa" "ey", "key"));  // no Unicode fold for protocol tokens
  EXPECT_FALSE(EqualFoldASCII("chunked", "chunke"));
  // The two are 0x40 and 0x60, apart by the same bit as "A" and "a", so flipping that bit without
  // a letter check would match them.
  EXPECT_FALSE(EqualFoldASCII("a@", "a`"));  // '@' and '`' are not a letter pair
}

TEST(SplitAndFields, Pieces) {
  // Empty pieces are kept, and empty text is one empty piece; Fields below drops empty ones and
  // also splits at the em space.
  EXPECT_EQ(Split("a,,b", ",").size(), 3u);
  EXPECT_EQ(Split("", ",").size(), 1u);
  auto f = Fields("  two \t words\xe2\x80\x83 ");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "two");
  EXPECT_EQ(f[1], "words");
}

TEST(ParseInt64, BoundsAndSigns) {
  // The lowest value has a magnitude one above INT64_MAX, so the same digits are valid with a
  // minus and refused without it.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInt64("12a"), std::nullopt);
  EXPECT_EQ(ParseInt64("-"), std::nullopt);
  EXPECT_EQ(ParseInt64(""), std::nullopt);
}

}  // namespace
}  // namespace kovrin::base
