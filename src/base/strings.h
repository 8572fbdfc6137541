// Small text helpers: concatenation, Go-style quoting, trimming, case folding,
// UTF-8 checks. All pure and thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::base {

// One piece of StrCat: text, or an integer written in decimal.
class StrPiece {
 public:
  StrPiece(std::string_view s) : view_(s) {}  // NOLINT: implicit by design
  StrPiece(const std::string& s) : view_(s) {}  // NOLINT
  StrPiece(const char* s) : view_(s) {}  // NOLINT
  StrPiece(char c) : buf_{c}, view_(buf_, 1) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  StrPiece(I v) {  // NOLINT
    auto r = std::to_chars(buf_, buf_ + sizeof(buf_), v);
    view_ = std::string_view(buf_, static_cast<size_t>(r.ptr - buf_));
  }
  StrPiece(const StrPiece&) = delete;
  StrPiece& operator=(const StrPiece&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[24] = {};
  std::string_view view_;
};

// Concatenates texts and decimal integers: StrCat("step ", 3, ": ", name).
std::string StrCatPieces(std::initializer_list<std::string_view> pieces);
template <class... A>
std::string StrCat(const A&... a) {
  return StrCatPieces({StrPiece(a).view()...});
}

// The text in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8
// bytes as \xNN; printable characters (letters, marks, numbers, punctuation,
// symbols, and the ASCII space) stay as they are.
std::string Quote(std::string_view s);

// Surrounding white space removed (ASCII space, \t, \n, \v, \f, \r, and the
// Unicode white space characters U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Every trailing `c` removed.
std::string_view TrimRightChar(std::string_view s, char c);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive comparison with ASCII and simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Case-insensitive comparison of ASCII letters only; every other byte must be
// equal. For protocol tokens (HTTP field names, codings), where a Unicode fold
// would let "\u212Aey" pass for "key".
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits at every occurrence of `sep` (a text without `sep` gives one piece;
// the empty text gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Splits at runs of white space; no empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

// Decimal 64-bit integer with optional sign, nothing else; nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);

// UTF-8.
bool IsValidUTF8(std::string_view s);
// Decodes one character at the front of `s`. Returns the code point and its byte
// length; an invalid byte (or truncated, overlong or surrogate sequence) gives
// U+FFFD with length 1. `s` must not be empty.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s);
constexpr char32_t kRuneError = 0xFFFD;
void AppendRune(std::string& out, char32_t cp);
// Every invalid byte replaced by U+FFFD (one replacement per byte).
std::string ToValidUTF8(std::string_view s);
// The number of characters of `s` as code points; each byte that does not
// begin a valid UTF-8 sequence counts as one.
size_t CodePointCount(std::string_view s);
bool IsUnicodeSpace(char32_t cp);

}  // namespace kovrin::base

namespace kovrin {
using base::Quote;
using base::StrCat;
}  // namespace kovrin
