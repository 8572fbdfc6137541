// Sealing to a P-256 public key (ECIES): only the holder of the private key
// opens the result, and the push relay that carries it reads nothing.
//
// Layout: the 65-byte uncompressed ephemeral public key, then the AES-128-GCM
// ciphertext (as long as the plaintext), then the 16-byte tag: the plaintext
// plus 81 bytes. Key and nonce come from the ANSI X9.63 KDF with SHA-256 over
// the ECDH secret, with the ephemeral public key as shared information: bytes
// 0-15 are the AES key, bytes 16-31 the 16-byte GCM nonce; no additional data.
// Stateless and thread-safe.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kovrin::adapter::push {

inline constexpr size_t kSealOverhead = 81;  // ephemeral key (65) + tag (16)

// The fixed error wrapped by a recipient key that is not a P-256 point in
// uncompressed form: "push: device key is not a valid P-256 public key".
const Error& ErrInvalidDeviceKey();

// Seals `plaintext` to `recipient` (a 65-byte uncompressed P-256 point, the
// phone's push public key). A fresh ephemeral key per call, so the same
// plaintext never seals to the same bytes. Errors: "push: device key is not a
// valid P-256 public key: <cause>" (wrapping ErrInvalidDeviceKey()),
// "push: generate ephemeral key: <cause>", "push: ecdh: <cause>",
// "push: gcm: <cause>".
Result<Bytes> SealForDevice(ByteView recipient, ByteView plaintext);

// ANSI X9.63 key derivation with SHA-256: SHA-256(z || counter || shared_info)
// for the counter 1, 2, ... as 4 big-endian bytes, joined and cut to `n`.
Bytes X963KDF(ByteView z, ByteView shared_info, size_t n);

// Splits the 32 derived bytes of a sealed message into the AES-128 key and
// the 16-byte nonce.
struct SealKeys {
  Bytes Key;  // 16 bytes
  Bytes Nonce;  // 16 bytes
};
SealKeys DeriveSealKeys(ByteView z, ByteView ephemeral_public);

}  // namespace kovrin::adapter::push
