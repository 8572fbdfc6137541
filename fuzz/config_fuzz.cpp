// The configuration file as LoadGatewayConfig reads it, from any text: the
// TOML decoding into GatewayConfig with the values it left unread, the
// derived public URL, the push-route rules and the connection string. The
// same bytes are also read as a duration, whose text form must read back to
// the same duration.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovrin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  config::GatewayConfig cfg;
  std::vector<config::UnknownKey> unread;
  if (config::DecodeTOML(text, cfg, &unread).ok()) {
    cfg.DeriveServerPublicURL();
    (void)cfg.ValidatePushRoute();
    (void)cfg.Database.ConnString();
  }

  if (auto d = config::UnmarshalDuration(text); d.ok()) {
    auto back = config::UnmarshalDuration(config::MarshalDuration(*d));
    KOVRIN_CHECK(back.ok());
    KOVRIN_CHECK(*back == *d);
  }
  return 0;
}
