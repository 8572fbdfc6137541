/*
 * Decodes and encodes UTF-8 and builds text helpers on top: quoting, trimming, splitting,
 * case-insensitive comparison and integer parsing. Loops that walk text by character pass the rest
 * of the string to DecodeRune and advance by the length it returns, which is at least 1, so they
 * end on malformed input too. An invalid byte comes back as U+FFFD with length 1, while a real
 * U+FFFD in the text has length 3; callers rely on that length to tell them apart. Functions
 * returning string_view hand out slices of their argument, so the caller must keep the underlying
 * text alive.
 */
#include "base/strings.h"

#include <algorithm>

namespace kovrin::base {

std::string StrCatPieces(std::initializer_list<std::string_view> pieces) {
  // Summing the sizes first lets one reservation cover all the appends.
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : pieces) out.append(p);
  return out;
}

Rune DecodeRune(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned c0 = b[0];
  if (c0 < 0x80) return {c0, 1};
  // The bounds test makes a sequence cut off by the end of the text fail like one with a wrong
  // byte.
  auto cont = [&](size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. C3 A9 gives
  // (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b[1] & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t cp = ((c0 & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    // The lead byte alone does not rule out overlong forms (E0 80 80) or surrogates (ED A0 80), so
    // the decoded value is checked.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1};
    return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t cp = ((c0 & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    // F0 can begin an overlong form and F4 can pass the Unicode limit: F4 90 80 80 would be
    // 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return {kRuneError, 1};
    return {cp, 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot carry become U+FFFD, so what is appended is always valid. As an
  // example of the split below, U+20AC becomes E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Testing the length as well lets a properly encoded U+FFFD (EF BF BD) count as valid.
    if (r.cp == kRuneError && r.len == 1) return false;
    i += r.len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  // Each replacement turns one byte into three, so the 8 spare bytes cover four of them; with
  // more, the string grows as needed.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (r.cp == kRuneError && r.len == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).len);
    ++n;
  }
  return n;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Characters Go's strconv.IsPrint rejects, approximated without the full
// Unicode tables: controls, format characters, separators other than the
// ASCII space, surrogates, private use and non-characters.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  // Must come before the white space test, which would reject the ASCII space.
  if (cp < 0x7F) return true;
  if (IsUnicodeSpace(cp)) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // Written from the raw byte, not the decoded U+FFFD, so the original value stays visible: byte
    // FF becomes \xff.
    if (r.cp == kRuneError && r.len == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 0xF]);
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, r.len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHexLower[cp >> 4]);
          out.push_back(kHexLower[cp & 0xF]);
        } else if (cp < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexLower[(cp >> sh) & 0xF]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexLower[(cp >> sh) & 0xF]);
        }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    Rune r = DecodeRune(s.substr(b));
    if (!IsUnicodeSpace(r.cp) || (r.cp == kRuneError && r.len == 1)) break;
    b += r.len;
  }
  size_t e = s.size();
  // Trims from the end by stepping back over at most three continuation bytes, never past b. For a
  // trailing U+3000 (E3 80 80) start lands on E3, the decoded length 3 matches, and all three
  // bytes go.
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    Rune r = DecodeRune(s.substr(start, e - start));
    // A length mismatch means the bytes are not one whole character, for example a stray
    // continuation byte, so trimming stops there.
    if (r.len != e - start || !IsUnicodeSpace(r.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}
std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are left alone, so multi-byte characters survive intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
// Simple case folding for the characters that fold across scripts in ways a
// plain lower-casing misses (the Kelvin sign and the long s), plus ASCII and
// Latin-1/Greek/Cyrillic basic ranges.
char32_t FoldRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  // 0xD7 is the multiplication sign, which has no case.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  // This Cyrillic block lies 80 below its lower-case forms, not 32: U+0401 folds to U+0451.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}
}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index because equal characters can differ in length: "k" is one byte,
  // the Kelvin sign three. For the same reason the sizes are not compared up front.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    Rune ra = DecodeRune(a.substr(i));
    Rune rb = DecodeRune(b.substr(j));
    // Invalid bytes decode to U+FFFD, so any two of them compare equal here.
    if (FoldRune(ra.cp) != FoldRune(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at start every time and the loop below would never advance.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    // Neighbouring separators give an empty piece: "a,,b" split at "," yields "a", "" and "b".
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    // An invalid byte counts as part of a field, not as a gap.
    const bool space = !(r.cp == kRuneError && r.len == 1) && IsUnicodeSpace(r.cp);
    if (space && in_field) {
      out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = i;
      in_field = true;
    }
    i += r.len;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool neg = false;
  // One sign is removed here; parsing into an unsigned type accepts no further sign, so "+-5" and
  // "--5" fail.
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The pointer must reach the end, which rejects trailing text such as "12a"; a value beyond 64
  // bits sets the error code.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive, so a magnitude of
    // 9223372036854775808 is allowed only after "-".
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negating while unsigned wraps instead of overflowing, which keeps INT64_MIN well defined.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace kovrin::base
