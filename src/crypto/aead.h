// AES-GCM sealing with a 16-byte tag. Thread-safe; no state is kept.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace kovrin::crypto {

inline constexpr size_t kGCMTagSize = 16;

// The ciphertext of `plain` followed by its tag. The key length picks
// AES-128, AES-192 or AES-256 (16, 24 or 32 bytes; else "crypto/aes: invalid
// key size %d"); the nonce may have any non-zero length (12 is standard).
Result<Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad);

// The plain bytes of `sealed` (ciphertext followed by the tag). A wrong key,
// nonce or additional data, or any altered byte, gives "cipher: message
// authentication failed".
Result<Bytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace kovrin::crypto
