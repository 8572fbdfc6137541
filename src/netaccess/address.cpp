// Addresses and ids as the hook receives them.
#include <cstdio>
#include <optional>

#include "base/strings.h"
#include "core/server/ip.h"
#include "netaccess/netaccess.h"

namespace kovrin::netaccess {
namespace {

// The one place that reads an address literal (dotted IPv4 or IPv6 text,
// no zone).
std::optional<IPPrefix> ParseLiteral(std::string_view text) {
  auto ip = core::server::ParseIP(text);
  if (!ip) return std::nullopt;
  IPPrefix p;
  p.bytes = ip->bytes;
  p.v4 = ip->v4;
  return p;
}

int Bits(const IPPrefix& a) { return a.v4 ? 32 : 128; }

bool IsMapped(const IPPrefix& a) {
  if (a.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

IPPrefix Unmap(const IPPrefix& a) {
  if (!IsMapped(a)) return a;
  IPPrefix v4;
  v4.v4 = true;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

bool IsUnspecified(const IPPrefix& a) {
  const int n = a.v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

bool IsLoopback(const IPPrefix& a) {
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool IsLinkLocalUnicast(const IPPrefix& a) {
  if (a.v4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

bool IsMulticast(const IPPrefix& a) {
  if (a.v4) return (a.bytes[0] & 0xf0) == 0xe0;
  return a.bytes[0] == 0xff;
}

std::string AddressText(const IPPrefix& a) {
  char buf[8];
  std::string out;
  if (a.v4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string(a.bytes[i]);
    }
    return out;
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones)
  // becomes "::".
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof(buf), "%x", words[i]);
    out += buf;
  }
  return out;
}

// Decimal prefix length without sign or leading zeros.
std::optional<int> ParseBits(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool IDChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '_': case ':': case '@': case '+': case '=': case '/': case '-':
      return true;
    default:
      return false;
  }
}

constexpr size_t kMaxIDLength = 128;

}  // namespace

std::string IPPrefix::String() const { return StrCat(AddressText(*this), v4 ? "/32" : "/128"); }

Result<IPPrefix> ParseAddress(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Error("address is required");

  std::string_view address = s;
  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    address = s.substr(0, slash);
    const auto literal = ParseLiteral(address);
    const auto bits = ParseBits(s.substr(slash + 1));
    if (!literal || !bits || *bits > Bits(*literal)) return Error(StrCat("not an IP address: ", s));
    if (*bits != Bits(*literal)) return Error("give a single address, not a range");
  }

  std::string_view zone;
  std::string_view bare = address;
  if (const size_t pct = address.find('%'); pct != std::string_view::npos) {
    bare = address.substr(0, pct);
    zone = address.substr(pct + 1);
  }
  auto parsed = ParseLiteral(bare);
  const bool has_zone = bare.size() != address.size();
  if (!parsed || (has_zone && (parsed->v4 || zone.empty()))) return Error(StrCat("not an IP address: ", address));

  IPPrefix a = *parsed;
  if (IsMapped(a)) {
    a = Unmap(a);
    zone = {};
  }
  if (IsUnspecified(a)) return Error("that address means everyone, not someone");
  if (IsLoopback(a) || IsLinkLocalUnicast(a) || IsMulticast(a)) {
    std::string shown = AddressText(a);
    if (!zone.empty()) shown += StrCat("%", zone);
    return Error(StrCat(shown, " is not an address anyone reaches us from"));
  }
  return a;
}

Status CheckID(std::string_view what, std::string_view id, bool required) {
  if (id.empty()) {
    if (required) return Error(StrCat(what, " is required"));
    return Ok();
  }
  if (id.size() > kMaxIDLength) return Error(StrCat(what, " is longer than ", kMaxIDLength, " characters"));
  if (id[0] == '-') return Error(StrCat(what, " ", base::Quote(id), " must not begin with \"-\""));
  for (char c : id) {
    if (!IDChar(c)) {
      return Error(StrCat(what, " ", base::Quote(id), " may hold only letters, digits and . _ : @ + = / -"));
    }
  }
  return Ok();
}

}  // namespace kovrin::netaccess
