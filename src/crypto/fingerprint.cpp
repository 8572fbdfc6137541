#include "crypto/fingerprint.h"

namespace kovrin::crypto {

std::string Fingerprint(ByteView key) { return base::Sha256Hex(key); }

}  // namespace kovrin::crypto
