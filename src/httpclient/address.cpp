#include "httpclient/address.h"

#include <array>
#include <cstdint>

namespace kovrin::httpclient {
namespace {

struct Prefix4 {
  uint32_t net;
  int bits;
};

// Every IPv4 range refused, after un-mapping.
constexpr Prefix4 kBlocked4[] = {
    {0x00000000, 8},   // 0.0.0.0/8 ("this network", holds the unspecified address)
    {0x0A000000, 8},   // 10/8
    {0x64400000, 10},  // 100.64/10, carrier-grade NAT
    {0x7F000000, 8},   // 127/8, loopback
    {0xA9FE0000, 16},  // 169.254/16, link-local
    {0xAC100000, 12},  // 172.16/12
    {0xC0000000, 24},  // 192.0.0.0/24, IETF protocol assignments
    {0xC0A80000, 16},  // 192.168/16
    {0xC6120000, 15},  // 198.18/15, benchmarking
    {0xE0000000, 4},   // 224/4, multicast
    {0xF0000000, 4},   // 240/4, reserved and broadcast
};

bool Blocked4(uint32_t a) {
  for (const auto& p : kBlocked4) {
    uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    if ((a & mask) == p.net) return true;
  }
  return false;
}

using Bytes16 = std::array<uint8_t, 16>;

uint32_t Last32(const Bytes16& b) {
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]};
}

bool HasPrefix(const Bytes16& b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t v : prefix) {
    if (b[i++] != v) return false;
  }
  return true;
}

}  // namespace

bool IsBlockedIP(const base::IPAddress& addr) {
  // IPv4 as ::ffff:a.b.c.d, so one test covers it and its mapped form.
  const Bytes16 b = addr.As16();
  if (HasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return Blocked4(Last32(b));
  // Forms that carry an IPv4 address a relay or translator would reach:
  // NAT64 (64:ff9b::/96), IPv4-compatible (::/96, which holds :: and ::1 as
  // 0.0.0.0 and 0.0.0.1) and 6to4 (2002:a.b.c.d::/48).
  if (HasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return Blocked4(Last32(b));
  if (HasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return Blocked4(Last32(b));
  if (HasPrefix(b, {0x20, 0x02})) {
    return Blocked4(uint32_t{b[2]} << 24 | uint32_t{b[3]} << 16 | uint32_t{b[4]} << 8 | uint32_t{b[5]});
  }
  // Prefixes that lead into a local network whatever address follows:
  // local-use NAT64 64:ff9b:1::/48, Teredo 2001::/32 (its server and client
  // addresses are the relay's choice, not ours) and discard-only 100::/64.
  if (HasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
  if (HasPrefix(b, {0x20, 0x01, 0x00, 0x00})) return true;
  if (HasPrefix(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0})) return true;

  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10, the former site-local
  if (b[0] == 0xff) return true;                           // ff00::/8, multicast of every scope
  return false;
}

AddressClass ClassifyAddress(std::string_view text) {
  const auto addr = base::ParseIP(text);
  if (!addr) return AddressClass::kNotAnAddress;
  return IsBlockedIP(*addr) ? AddressClass::kBlocked : AddressClass::kAllowed;
}

}  // namespace kovrin::httpclient
