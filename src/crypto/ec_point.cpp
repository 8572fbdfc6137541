#include "crypto/ec_point.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace kovrin::crypto {

bool IsP256Point(ByteView uncompressed) {
  if (uncompressed.size() != 65 || uncompressed[0] != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(group ? EC_POINT_new(group.get()) : nullptr,
                                                            &EC_POINT_free);
  // oct2point refuses coordinates off the curve or not below the prime; the
  // 0x04 prefix and the length already rule out the compressed, hybrid and
  // infinity encodings.
  const bool ok = point &&
                  EC_POINT_oct2point(group.get(), point.get(), uncompressed.data(), uncompressed.size(), nullptr) == 1 &&
                  EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1 &&
                  EC_POINT_is_at_infinity(group.get(), point.get()) == 0;
  // A refused point leaves its reason queued; a later failure on this thread
  // would report it as its own.
  ERR_clear_error();
  return ok;
}

}  // namespace kovrin::crypto
