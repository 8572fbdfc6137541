/*
 * Parses, prints and classifies IP addresses, tests them against networks, and splits and joins
 * host and port texts. An IPv4 address is held in the first four bytes with a flag, while an IPv6
 * one fills all sixteen; an IPv4 address mapped into IPv6 stays a distinct form until it is
 * unmapped. The classifying tests and the network match unmap first, so both forms of one IPv4
 * address get the same answer. Parsers report bad text through an empty optional or an error.
 */
#include "base/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace kovrin::base {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool PrefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Stopping here also keeps a full-length prefix in bounds: 128 bits make 16 whole bytes, and
  // a[16] would lie past the end.
  if (rest == 0) return true;
  // For 20 bits, two bytes are compared whole and the mask 0xf0 keeps the top 4 bits of the third.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

IPAddress IPAddress::From4(std::span<const uint8_t, 4> b) {
  IPAddress a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.v4_ = true;
  return a;
}

IPAddress IPAddress::From16(std::span<const uint8_t, 16> b) {
  IPAddress a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

bool IPAddress::Is4In6() const { return !v4_ && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0; }

IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  // The IPv4 address is the last four of the sixteen bytes, right after the 12-byte prefix.
  return From4(std::span<const uint8_t, 4>(bytes_.data() + 12, 4));
}

std::array<uint8_t, 16> IPAddress::As16() const {
  if (!v4_) return bytes_;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), kMappedPrefix, 12);
  std::memcpy(out.data() + 12, bytes_.data(), 4);
  return out;
}

std::string IPAddress::String() const {
  if (v4_ || Is4In6()) {
    const uint8_t* b = v4_ ? bytes_.data() : bytes_.data() + 12;
    std::string out = v4_ ? "" : "::ffff:";
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string(b[i]);
    }
    return out;
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones)
  // becomes "::"; no other dotted form, whatever inet_ntop would print.
  int best = -1;
  // Starting at 1 means a run must have at least two groups to win, so a lone zero group is
  // printed as "0". The strict comparison below keeps the first of equal runs.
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due: 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (words[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is always printed: 0x0db8 gives "db8" and 0
      // gives "0".
      if (nibble == 0 && !digits && shift > 0) continue;
      digits = true;
      out.push_back(kHex[nibble]);
    }
  }
  return out;
}

bool IPAddress::IsUnspecified() const {
  const IPAddress a = Unmap();
  const auto b = a.Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IPAddress::IsLoopback() const {
  const IPAddress a = Unmap();
  if (a.v4_) return a.bytes_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes_ == kLoopback;
}

bool IPAddress::IsLinkLocalUnicast() const {
  const IPAddress a = Unmap();
  if (a.v4_) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  // The prefix fe80::/10 ends inside the second byte, so only its top two bits count: febf:: is
  // in, fec0:: is not.
  return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IPAddress::IsMulticast() const {
  const IPAddress a = Unmap();
  if (a.v4_) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.bytes_[0] == 0xff;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  IPAddress net = address_;
  int bits = prefix_length_;
  if (net.Is4In6() && bits >= 96) {
    net = net.Unmap();
    bits -= 96;
  }
  const IPAddress x = a.Unmap();
  // The families must agree after unmapping, so ::/0 does not contain 192.0.2.1.
  if (x.Is4() != net.Is4()) return false;
  return PrefixEqual(x.Bytes().data(), net.Bytes().data(), bits);
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  uint8_t b[16] = {};
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return IPAddress::From4(std::span<const uint8_t, 4>(b, 4));
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return IPAddress::From16(b);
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
    // Checking after each digit keeps n small, so a long run of digits cannot overflow it.
    if (n > 128) return std::nullopt;
  }
  if (n > address->BitLength()) return std::nullopt;
  return IPNetwork(*address, n);
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Error(StrCat("address ", addr, ": ", why)); };
  // The port starts after the last colon.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t no_open_from = 0;  // neither '[' from here on, nor ']' from no_close_from on
  size_t no_close_from = 0;
  // The colon found above proves that addr is not empty, which front() requires.
  if (addr.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // In "[::1]:80:90" a colon follows the bracket but is not the last one, so there are too many;
    // in "[::1]x:80" something else follows, so the port counts as missing.
    if (end + 1 != colon) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.Host = std::string(addr.substr(1, end - 1));
    // The searches below start past the one legitimate pair of brackets, so only stray ones are
    // found.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    const std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    out.Host = std::string(host);
  }
  if (addr.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is taken as it stands, even empty or not a number; ParsePort is the numeric check.
  out.Port = std::string(addr.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host with a colon needs brackets, or SplitHostPort could not tell where the port starts.
  if (host.find(':') != std::string_view::npos) return StrCat("[", host, "]:", port);
  return StrCat(host, ":", port);
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // n is at most 65535 before each step, so the next value, at most 655359, fits in 32 bits.
    // Leading zeros are accepted: "0080" gives 80.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

std::string_view StripBrackets(std::string_view text) {
  // The size test keeps a lone "[" from being cut. The result points into the caller's text, which
  // must outlive it.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

std::string_view PeerHost(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  // Text without a colon, or whose only colon comes first, is returned whole. Brackets stay:
  // "[::1]:80" gives "[::1]".
  if (colon == std::string_view::npos || colon == 0) return addr;
  return addr.substr(0, colon);
}

}  // namespace kovrin::base
