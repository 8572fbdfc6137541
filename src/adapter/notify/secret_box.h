// The notification secret box: AES-256-GCM under a key of its own, kept in a
// key file created at first start, with which channel configurations are
// sealed at rest.
#pragma once

#include <array>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "port/sealer.h"

namespace kovrin::adapter::notify {

// Sealed layout: the version byte 0x01, a fresh 12-byte random nonce, then
// the ciphertext and its 16-byte tag; the version byte is the additional
// authenticated data. Immutable; safe to share between threads.
class SecretBox final : public port::Sealer {
 public:
  // A box on a 32-byte key (any other length is an error).
  static Result<SecretBox> FromKey(ByteView key);

  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox() override;

  // Errors: "unknown sealed format" (shorter than 13 bytes, or not version 1),
  // "cipher: message authentication failed" (another key, altered bytes).
  Result<Bytes> Open(ByteView sealed) const override;
  // Fails only when the random source fails.
  Result<Bytes> Seal(ByteView plain) const override;

 private:
  // Tests seal with a nonce of their choosing to compare with a peer's bytes;
  // nothing else may, as a nonce used twice under one key breaks GCM.
  friend struct SecretBoxTestPeer;
  Result<Bytes> SealWithNonce(ByteView plain, ByteView nonce) const;

  SecretBox() = default;
  std::array<uint8_t, 32> key_{};
};

// The box whose key is in `path` as 64 hex characters (white space around them
// ignored). A missing file is created with a random key, written as hex and a
// line end (the file 0600, its directory 0700); when another process creates
// it first, its key is used. Errors: "read notify key: <cause>",
// "create notify key dir: <cause>", "create notify key: <cause>",
// "write notify key: <cause>", "notify key <path> is not 32 hex-encoded bytes",
// or the random source's error.
Result<SecretBox> LoadOrCreateSecretBox(const std::string& path);

}  // namespace kovrin::adapter::notify
