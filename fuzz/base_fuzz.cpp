// The value layer's parsers, each fed the same bytes. What one of them reads,
// its writer writes as a text that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovrin;
  using namespace kovrin::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto t = Time::ParseRFC3339(text); t.ok()) {
    auto back = Time::ParseRFC3339(t->RFC3339Nano());
    KOVRIN_CHECK(back.ok());
    KOVRIN_CHECK(back->Equal(*t));
    KOVRIN_CHECK(back->OffsetSeconds() == t->OffsetSeconds());
    KOVRIN_CHECK(back->RFC3339Nano() == t->RFC3339Nano());
    (void)t->UTC().RFC3339();
  }
  if (auto d = ParseDuration(text); d.ok()) {
    auto back = ParseDuration(d->String());
    KOVRIN_CHECK(back.ok());
    KOVRIN_CHECK(*back == *d);
  }
  if (auto b = Base64Decode(text); b.ok()) {
    auto back = Base64Decode(Base64Encode(*b));
    KOVRIN_CHECK(back.ok());
    KOVRIN_CHECK(*back == *b);
  }
  if (auto b = HexDecode(text); b.ok()) KOVRIN_CHECK(HexDecode(HexEncode(*b)).ok());
  if (auto n = ParseInt64(text)) KOVRIN_CHECK(ParseInt64(std::to_string(*n)) == n);

  const std::string valid = ToValidUTF8(text);
  KOVRIN_CHECK(IsValidUTF8(valid));
  if (IsValidUTF8(text)) KOVRIN_CHECK(valid == text);
  (void)Quote(text);
  (void)EqualFold(text, valid);

  if (auto ip = ParseIP(text)) {
    auto back = ParseIP(ip->String());
    KOVRIN_CHECK(back && *back == *ip);
    KOVRIN_CHECK(ip->Unmap().Unmap() == ip->Unmap());
  }
  if (auto net = ParseCIDR(text)) {
    KOVRIN_CHECK(net->PrefixLength() <= net->Address().BitLength());
    // A network holds its own address, except a mapped one cut inside the
    // ::ffff: part: that network is plain IPv6, and IPv4 clients (which a
    // mapped address is) never lie in it.
    if (!net->Address().Is4In6() || net->PrefixLength() >= 96) KOVRIN_CHECK(net->Contains(net->Address()));
  }
  if (auto hp = SplitHostPort(text); hp.ok()) {
    auto back = SplitHostPort(JoinHostPort(hp->Host, hp->Port));
    KOVRIN_CHECK(back.ok());
    KOVRIN_CHECK(back->Host == hp->Host && back->Port == hp->Port);
    if (auto port = ParsePort(hp->Port)) KOVRIN_CHECK(ParsePort(std::to_string(*port)) == port);
  }
  return 0;
}
