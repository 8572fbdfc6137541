// IP addresses, networks and "host:port" texts: the one model every module
// uses (access rules, server checks, the refusal of private destinations,
// listen and peer addresses).
//
// Address text is dotted IPv4 (four decimal octets, no leading zeros) or
// RFC 4291 IPv6 text, without zone, brackets or port. Networks are an address,
// "/" and a decimal prefix length. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::base {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, the
// form a dual-stack socket gives an IPv4 peer) stays IPv6 until Unmap.
class IPAddress {
 public:
  IPAddress() = default;  // the IPv6 unspecified address ::
  static IPAddress From4(std::span<const uint8_t, 4> b);
  static IPAddress From16(std::span<const uint8_t, 16> b);

  bool Is4() const { return v4_; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  int BitLength() const { return v4_ ? 32 : 128; }
  // The IPv4 address a mapped address carries; any other address unchanged.
  IPAddress Unmap() const;
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), v4_ ? size_t{4} : size_t{16}}; }
  // The 16-byte form: IPv4 as ::ffff:a.b.c.d, IPv6 as it is.
  std::array<uint8_t, 16> As16() const;
  // Dotted IPv4, or IPv6 in its RFC 5952 form (lower-case hex, the longest
  // run of two or more zero groups as "::"; "::ffff:10.0.0.1" for a mapped
  // address).
  std::string String() const;

  // Classes of the address itself; a mapped address is judged as the IPv4
  // address it carries.
  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsLoopback() const;          // 127/8, ::1
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;         // 224/4, ff00::/8

  bool operator==(const IPAddress&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes, the rest zero
  bool v4_ = false;
};

// A network: an address and a prefix length (0 to its bit length).
class IPNetwork {
 public:
  IPNetwork(IPAddress address, int prefix_length) : address_(address), prefix_length_(prefix_length) {}

  // As given: host bits may be set; only the prefix counts.
  const IPAddress& Address() const { return address_; }
  int PrefixLength() const { return prefix_length_; }

  // Whether `a` lies in the network. Both sides are compared unmapped, so an
  // IPv4 client seen as ::ffff:a.b.c.d matches an IPv4 network, and an IPv4
  // client matches a ::ffff:a.b.c.d/n network (n >= 96).
  bool Contains(const IPAddress& a) const;

 private:
  IPAddress address_;
  int prefix_length_;
};

// nullopt for anything but an address literal (host names, "127.1",
// "010.0.0.1", zones, brackets, surrounding space, embedded NUL).
std::optional<IPAddress> ParseIP(std::string_view text);
// "address/prefix" with a prefix of decimal digits no larger than the
// address's bit length ("10.0.0.0/08" is /8).
std::optional<IPNetwork> ParseCIDR(std::string_view text);

struct HostPort {
  std::string Host;  // without brackets; may be empty (":8443")
  std::string Port;  // as written; may be empty ("host:") or a service name
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" the way Go's
// net.SplitHostPort does: a host holding a colon must be in brackets. Errors
// "address <addr>: <why>" with why one of "missing port in address", "too
// many colons in address", "missing ']' in address", "unexpected '[' in
// address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view addr);

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// A port number in decimal: digits only, at most 65535.
std::optional<uint16_t> ParsePort(std::string_view text);

// The text inside "[...]", as URLs and addresses write an IPv6 literal;
// any other text as it is (a lone "[" or "]" included).
std::string_view StripBrackets(std::string_view text);

// A peer address as the listener reports it ("192.0.2.1:5000",
// "[2001:db8::1]:5000") without its port, brackets kept: everything before
// the last ":", unless that ":" comes first; a text without ":" whole. The
// form a request's source address is stored and shown in.
std::string_view PeerHost(std::string_view addr);

}  // namespace kovrin::base
