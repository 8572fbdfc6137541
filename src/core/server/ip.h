// IP addresses and CIDR networks as the access rules and server checks read
// them: dotted IPv4 or RFC 4291 IPv6 text (no zone, no leading zeros in IPv4
// octets), networks as address "/" prefix length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovrin::core::server {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  bool v4 = false;

  int BitLength() const { return v4 ? 32 : 128; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
  // carries; any other address unchanged.
  IPAddress Unmap() const;
  bool operator==(const IPAddress&) const = default;
};

struct IPNetwork {
  IPAddress address;  // host bits may be set; only the prefix counts
  int prefix_length = 0;

  // Whether `a` lies in the network. Both sides are compared unmapped, so an
  // IPv4 client seen as ::ffff:a.b.c.d matches an IPv4 network.
  bool Contains(const IPAddress& a) const;
};

std::optional<IPAddress> ParseIP(std::string_view text);
std::optional<IPNetwork> ParseCIDR(std::string_view text);

}  // namespace kovrin::core::server
