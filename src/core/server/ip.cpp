/*
 * Reads IPv4, IPv6 and CIDR text into fixed 16-byte values and tests membership by comparing
 * leading bits. ParseCIDR relies on ParseIP for the address half and then holds the prefix to that
 * address's bit length. Contains unmaps both sides before it compares families and calls
 * PrefixEqual. No state is kept between calls.
 */
#include "core/server/ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kovrin::core::server {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IPAddress& a) { return !a.v4 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0; }

// Compares whole bytes first, then the leftover bits under a mask: /20 gives 2 whole bytes and
// mask 0xf0 for the third. Returning early when no bits are left over also keeps a /128 from
// reading byte 16, past the end.
bool PrefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

IPAddress IPAddress::Unmap() const {
  if (!IsMapped(*this)) return *this;
  IPAddress out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IPAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseIP(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checked after each digit, so n never exceeds 1289 and a long digit string cannot overflow
    // it.
    if (n > 128) return std::nullopt;
  }
  if (n > address->BitLength()) return std::nullopt;
  return IPNetwork{*address, n};
}

bool IPNetwork::Contains(const IPAddress& a) const {
  IPAddress net = address;
  int bits = prefix_length;
  if (IsMapped(net) && bits >= 96) {
    net = net.Unmap();
    bits -= 96;
  }
  const IPAddress x = a.Unmap();
  if (x.v4 != net.v4) return false;
  return PrefixEqual(x.bytes.data(), net.bytes.data(), bits);
}

}  // namespace kovrin::core::server
