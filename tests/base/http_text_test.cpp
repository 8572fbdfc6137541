/*
 * Checks status phrases by code and the character rule for HTTP tokens. Codes without a phrase,
 * negative ones included, give empty text.
 */
#include "base/http_text.h"

#include <gtest/gtest.h>

namespace kovrin::base {
namespace {

TEST(HTTPStatusText, StandardPhrases) {
  struct Case {
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {202, "Accepted"},
      {409, "Conflict"},
      // The older phrases, as both the server's status lines and Go's peers write them.
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {504, "Gateway Timeout"},
      {299, ""},
      {0, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPStatusText(c.code), c.text) << c.code;
}

TEST(HTTPToken, OnlyTcharsMakeAToken) {
  for (std::string_view ok : {"GET", "X-Device-Key-ID", "!#$%&'*+-.^_`|~09az"}) EXPECT_TRUE(IsHTTPToken(ok)) << ok;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so "a\0b" is tested as three characters; as a C string it
  // would end at "a" and pass as a token.
  for (std::string_view bad : {""sv, "X Key"sv, "X:Key"sv, "a\0b"sv, "K\xe2\x84\xaa" "ey"sv, "(x)"sv, "x\r"sv}) {
    EXPECT_FALSE(IsHTTPToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovrin::base
