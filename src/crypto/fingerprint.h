// Key ids and fingerprints: lower-case hex SHA-256 of the key bytes.
#pragma once

#include <string>

#include "base/bytes.h"

namespace kovrin::crypto {

// 64 lower-case hex characters over `key` (the 32 raw bytes of an Ed25519 key,
// the 33-byte compressed point of a P-256 key).
std::string Fingerprint(ByteView key);

}  // namespace kovrin::crypto
