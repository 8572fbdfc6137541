// Addresses and ids as the hook receives them.
#include <cstdio>
#include <optional>

#include "base/strings.h"
#include "base/net.h"
#include "netaccess/netaccess.h"

namespace kovrin::netaccess {
namespace {

// Single-address prefix lengths only.
int Bits(const base::IPAddress& a) { return a.BitLength(); }

// Decimal prefix length without sign or leading zeros.
std::optional<int> ParseBits(std::string_view s) {
  // The three-character limit keeps n at 999 or less, so the sum below can't overflow. "0" and
  // "32" pass, while "", "032" and "+8" give nullopt.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The ranges are spelled out in ASCII, so the locale plays no part and bytes of multi-byte
// characters are refused, as are blanks, quotes and control characters.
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

std::string IPPrefix::String() const { return StrCat(Address.String(), Address.Is4() ? "/32" : "/128"); }

Result<IPPrefix> ParseAddress(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Error::Of(base::ErrorKind::kInvalid, "address is required");

  std::string_view address = s;
  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    address = s.substr(0, slash);
    const auto literal = base::ParseIP(address);
    const auto bits = ParseBits(s.substr(slash + 1));
    if (!literal || !bits || *bits > Bits(*literal)) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("not an IP address: ", s));
    }
    if (*bits != Bits(*literal)) return Error::Of(base::ErrorKind::kInvalid, "give a single address, not a range");
  }

  std::string_view zone;
  std::string_view bare = address;
  if (const size_t pct = address.find('%'); pct != std::string_view::npos) {
    bare = address.substr(0, pct);
    zone = address.substr(pct + 1);
  }
  auto parsed = base::ParseIP(bare);
  const bool has_zone = bare.size() != address.size();
  if (!parsed || (has_zone && (parsed->Is4() || zone.empty()))) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("not an IP address: ", address));
  }

  // Unmapping comes before the checks below, so an IPv4 address written in IPv6 form meets the
  // same rules as its plain form and ends up with a /32 prefix.
  IPPrefix a{parsed->Unmap()};
  // The zone serves only the error text further down; an unmapped IPv4 address is shown without
  // one.
  if (parsed->Is4In6()) zone = {};
  if (a.Address.IsUnspecified()) {
    return Error::Of(base::ErrorKind::kInvalid, "that address means everyone, not someone");
  }
  if (a.Address.IsLoopback() || a.Address.IsLinkLocalUnicast() || a.Address.IsMulticast()) {
    std::string shown = a.Address.String();
    if (!zone.empty()) shown += StrCat("%", zone);
    return Error::Of(base::ErrorKind::kInvalid, StrCat(shown, " is not an address anyone reaches us from"));
  }
  return a;
}

// An empty id passes unless it is required. `what` names the field in the error messages.
Status CheckID(std::string_view what, std::string_view id, bool required) {
  if (id.empty()) {
    if (required) return Error::Of(base::ErrorKind::kInvalid, StrCat(what, " is required"));
    return Ok();
  }
  if (id.size() > kMaxIDLength) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat(what, " is longer than ", kMaxIDLength, " characters"));
  }
  // "-" is allowed inside an id but not in front, where a program given the id as an argument
  // could read it as an option.
  if (id[0] == '-') {
    return Error::Of(base::ErrorKind::kInvalid, StrCat(what, " ", base::Quote(id), " must not begin with \"-\""));
  }
  for (char c : id) {
    if (!IDChar(c)) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat(what, " ", base::Quote(id), " may hold only letters, digits and . _ : @ + = / -"));
    }
  }
  return Ok();
}

}  // namespace kovrin::netaccess
