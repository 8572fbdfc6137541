#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

// The hash and the random source every module uses.
namespace kovrin::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(ByteView b);
inline Sha256Digest Sha256(std::string_view s) { return Sha256(base::AsBytes(s)); }
// Lower-case hex SHA-256, 64 characters: the form of key ids and fingerprints.
std::string Sha256Hex(ByteView b);

// Cryptographically random bytes. Fails only when the random source fails.
Result<Bytes> RandomBytes(size_t n);
// A random (version 4) UUID in its lower-case 36-character form.
Result<std::string> NewUUID();

// Constant-time comparison of two byte strings (false on different lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kovrin::crypto
