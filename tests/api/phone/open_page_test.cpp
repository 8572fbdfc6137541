// The open-in-app page's two escapers and the page around them.
#include "api/phone/open_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::api::phone {
namespace {

// Five characters change: the ampersand, both quotes and both angle brackets, the quotes to
// numeric references. Escaping does not look for references already there, so "&amp;" gains a
// second "amp;". Everything else passes, including "=" and the bytes of U+2028, which matter in
// the script but not in an attribute.
TEST(OpenPage, AttributeEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"roderurer://open/request/abc?gw=https%3A%2F%2Fgw", "roderurer://open/request/abc?gw=https%3A%2F%2Fgw"},
      {"a&b", "a&amp;b"},
      {"\"><script>", "&#34;&gt;&lt;script&gt;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"=`\\\n\xE2\x80\xA8", "=`\\\n\xE2\x80\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTMLAttr(c.in), c.out) << c.in;
}

TEST(OpenPage, ScriptStringEscapes) {
  struct Case {
    std::string in, out;
  };
  // The row of control characters states its length of 4, because a string made from the bare
  // literal would end at the leading NUL. Carriage return and line feed get short escapes, the
  // other controls a four-digit one.
  const Case cases[] = {
      {"", ""},
      {"roderurer://open/x?gw=a+b%2F", "roderurer://open/x?gw\\u003da+b%2F"},
      {"\\", "\\\\"},
      {"'\"", "\\u0027\\u0022"},
      {"</script><!--", "\\u003c/script\\u003e\\u003c!--"},
      {"a&b=c`d", "a\\u0026b\\u003dc\\u0060d"},
      {"\r\n", "\\r\\n"},
      {std::string("\0\t\x1f\x7f", 4), "\\u0000\\u0009\\u001f\\u007f"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "\\u2028x\\u2029"},
      {"\xC3\xA9\xE2\x80\xA6", "\xC3\xA9\xE2\x80\xA6"},  // other UTF-8 stays
      {"\xE2\x80", "\xE2\x80"},                          // a cut sequence is not read past the end
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSString(c.in), c.out) << c.in;
}

TEST(OpenPage, TheLinkStandsOnceInTheButtonAndOnceInTheScript) {
  const std::string page = RenderOpenPage("x'\"<&>");
  // Searching backwards from position 0 can match there and nowhere else, so this tests how the
  // page begins.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
  EXPECT_NE(page.find("<title>Open ZOR</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"x&#39;&#34;&lt;&amp;&gt;\">Open ZOR app</a>"), std::string::npos);
  EXPECT_NE(page.find("<script>window.location.href = \"x\\u0027\\u0022\\u003c\\u0026\\u003e\";</script>"),
            std::string::npos);
  size_t scripts = 0;
  // "</script>" does not match, since a slash follows its bracket, so just opening tags are
  // counted. A link full of markup characters must not add one.
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace kovrin::api::phone
