/*
 * Turns byte strings into Base64 or hexadecimal text and back, using no shared mutable state. The
 * Base64 encoders all go through one appending routine, and the URL form is made by rewriting its
 * output. Each decoder builds its result in a local buffer and returns an error at the first bad
 * character, so a caller never gets a partly decoded value.
 */
#include "base/bytes.h"

#include <cstdio>

#include "base/strings.h"

namespace kovrin::base {
namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

void Base64Append(std::string& out, ByteView b) {
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes fill 24 bits, which are cut into four 6-bit indexes from the top. The first
    // index needs no mask because nothing lies above bit 23.
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (i + 1 == b.size()) {
    const uint32_t v = uint32_t{b[i]} << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::string Base64Encode(ByteView b) {
  std::string out;
  Base64Append(out, b);
  return out;
}

std::string Base64URLEncode(ByteView b) {
  std::string out;
  Base64Append(out, b);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s) {
  // Line ends are ignored, as Go's decoder does; positions in errors count the
  // input as given.
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  uint32_t quad[4];
  // Input positions are kept apart from the values because skipped line ends make the two counts
  // differ.
  size_t qpos[4];
  int n = 0;
  bool done = false;
  auto fail = [](size_t pos) { return Error(StrCat("illegal base64 data at input byte ", pos)); };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') continue;
    // Once padding has closed the data, only line ends may follow, so joined encodings such as
    // "QQ==QQ==" fail at byte 4.
    if (done) return fail(i);
    if (c == '=') {
      // Padding is valid only in the last two places of a quantum.
      if (n < 2) return fail(i);
      size_t j = i + 1;
      while (j < s.size() && (s[j] == '\r' || s[j] == '\n')) ++j;
      if (n == 2) {
        // Two characters need a second '=', possibly after line ends. "QQ=" fails at byte 3, the
        // end of the input.
        if (j >= s.size() || s[j] != '=') return fail(j >= s.size() ? s.size() : j);
        i = j;
      }
      // Bits below the last character must be zero in the canonical form, but
      // Go's standard decoder accepts them; so do we.
      out.push_back(static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4)));
      // The cast drops the bits already used by the byte before: "QUI=" has values 16, 20 and 8,
      // giving 65 and then 322, cut to 66, which is "AB".
      if (n == 3) out.push_back(static_cast<uint8_t>((quad[1] << 4) | (quad[2] >> 2)));
      n = 0;
      done = true;
      continue;
    }
    const int v = B64Value(c);
    if (v < 0) return fail(i);
    quad[n] = static_cast<uint32_t>(v);
    qpos[n] = i;
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<uint8_t>((quad[1] << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<uint8_t>((quad[2] << 6) | quad[3]));
      n = 0;
    }
  }
  // A single leftover character is reported at its own place; two or three are a quantum cut
  // short, reported at the end of the input.
  if (n != 0) return fail(n == 1 ? qpos[0] : s.size());
  return out;
}

std::string HexEncode(ByteView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  // Whole pairs are checked before the odd length is reported, so "zz1" fails for its 'z', while
  // "12z" fails for its length.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = val(s[i]);
    const int lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? s[i] : s[i + 1];
      char buf[8];
      // The cast to unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 prints as
      // 00E9.
      std::snprintf(buf, sizeof(buf), "%04X", static_cast<unsigned char>(bad));
      const bool printable = bad >= 0x20 && bad < 0x7F;
      return Error(printable ? StrCat("encoding/hex: invalid byte: U+", buf, " '", bad, "'")
                             : StrCat("encoding/hex: invalid byte: U+", buf));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  return out;
}

}  // namespace kovrin::base
