#include "api/common/onboard.h"

#include "crypto/digest.h"

namespace kovrin::api::common {

Result<std::string> DrawVerificationCode() {
  // 65536 is not a multiple of 10000: values from 60000 up would make the
  // low codes likelier, so they are drawn again.
  for (;;) {
    auto b = crypto::RandomBytes(2);
    if (!b) return b.error().Wrap("draw verification code");
    const unsigned v = (static_cast<unsigned>((*b)[0]) << 8) | (*b)[1];
    if (v >= 60000) continue;
    std::string out = std::to_string(v % 10000);
    return std::string(4 - out.size(), '0') + out;
  }
}

}  // namespace kovrin::api::common
