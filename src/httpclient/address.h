// The destination check of clients that refuse private and reserved
// addresses: which IP addresses an outgoing request must never reach when the
// caller does not allow private destinations (a webhook URL typed by an admin
// must not become a way into the gateway's own network).
#pragma once

#include <string_view>

#include "base/net.h"

namespace kovrin::httpclient {

// True when `addr` is one that a private-refusing client must not connect to:
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// unicast (169.254/16, fe80::/10), multicast of any scope (224/4, ff00::/8),
// unspecified (0.0.0.0, ::), or inside 0.0.0.0/8, 100.64.0.0/10 (CGNAT),
// 192.0.0.0/24, 198.18.0.0/15, 240.0.0.0/4 (which holds 255.255.255.255).
// An IPv6 form that carries an IPv4 address is judged as that IPv4 address:
// IPv4-mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) and IPv4-compatible
// (::/96) by their last 32 bits, 6to4 (2002::/16) by the 32 bits after the
// prefix. Also refused: the local-use NAT64 prefix 64:ff9b:1::/48, Teredo
// 2001::/32, discard-only 100::/64 and the former site-local fec0::/10.
bool IsBlockedIP(const base::IPAddress& addr);

enum class AddressClass {
  kNotAnAddress,  // not an IPv4 or IPv6 literal (a host name, say)
  kAllowed,
  kBlocked,
};

// Classifies an address literal: dotted IPv4 ("10.1.2.3") or IPv6 text
// ("::ffff:127.0.0.1"), without brackets, port or zone. Pure, thread-safe.
AddressClass ClassifyAddress(std::string_view text);

}  // namespace kovrin::httpclient
