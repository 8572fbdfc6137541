/*
 * Hashes key bytes exactly as given, without parsing or converting them.
 */
#include "crypto/fingerprint.h"
#include "crypto/digest.h"

namespace kovrin::crypto {

std::string Fingerprint(ByteView key) { return crypto::Sha256Hex(key); }

}  // namespace kovrin::crypto
