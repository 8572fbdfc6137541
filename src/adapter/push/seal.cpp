/*
 * Encrypts a payload so that only the holder of a device's P-256 private key can read it. A
 * one-time key pair and the device's public key give a shared secret by ECDH, the KDF turns that
 * into an AES-GCM key and nonce, and the one-time public key travels in front of the ciphertext.
 */
#include "adapter/push/seal.h"

#include "adapter/push/seal_testing.h"

#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/digest.h"
#include "crypto/keys.h"

namespace kovrin::adapter::push {

const Error& ErrInvalidDeviceKey() {
  static const Error kErr =
      Error::Sentinel("push: device key is not a valid P-256 public key", base::ErrorKind::kInvalid);
  return kErr;
}

Bytes X963KDF(ByteView z, ByteView shared_info, size_t n) {
  Bytes input(z.begin(), z.end());
  const size_t counter_at = input.size();
  input.resize(counter_at + 4);
  input.insert(input.end(), shared_info.begin(), shared_info.end());
  Bytes out;
  out.reserve(n + 32);
  // The counter starts at 1 and is hashed big-endian between z and shared_info. For n = 40, two
  // 32-byte blocks are made and the 64 bytes cut to 40.
  for (uint32_t counter = 1; out.size() < n; ++counter) {
    input[counter_at] = static_cast<uint8_t>(counter >> 24);
    input[counter_at + 1] = static_cast<uint8_t>(counter >> 16);
    input[counter_at + 2] = static_cast<uint8_t>(counter >> 8);
    input[counter_at + 3] = static_cast<uint8_t>(counter);
    const auto block = crypto::Sha256(input);
    out.insert(out.end(), block.begin(), block.end());
  }
  crypto::Wipe(input);
  out.resize(n);
  return out;
}

SealKeys DeriveSealKeys(ByteView z, ByteView ephemeral_public) {
  Bytes derived = X963KDF(z, ephemeral_public, 32);
  // Bytes 0-15 are the key and 16-31 the nonce, so the nonce has 16 bytes, not the usual 12.
  SealKeys keys{Bytes(derived.begin(), derived.begin() + 16), Bytes(derived.begin() + 16, derived.end())};
  crypto::Wipe(derived);
  return keys;
}

Result<Bytes> SealForDevice(ByteView recipient, ByteView plaintext) {
  auto ephemeral = crypto::GenerateP256Key();
  if (!ephemeral) return ephemeral.error().Wrap("push: generate ephemeral key");
  return SealWithEphemeralKey(recipient, plaintext, *ephemeral);
}

// The key must serve for one message only: reused with the same recipient, it yields the same AES
// key and nonce.
Result<Bytes> SealWithEphemeralKey(ByteView recipient, ByteView plaintext, const crypto::Key& ephemeral_key) {
  auto peer = crypto::P256PublicKey(recipient);
  if (!peer) {
    return ErrInvalidDeviceKey().WrapAs(StrCat(ErrInvalidDeviceKey().message(), ": ", peer.error().message()));
  }
  const crypto::Key* ephemeral = &ephemeral_key;
  auto ephemeral_public = crypto::P256PublicPoint(*ephemeral);
  if (!ephemeral_public) return ephemeral_public.error().Wrap("push: generate ephemeral key");
  auto z = crypto::ECDH(*ephemeral, *peer);
  if (!z) return z.error().Wrap("push: ecdh");
  SealKeys keys = DeriveSealKeys(*z, *ephemeral_public);
  crypto::Wipe(*z);
  auto sealed = crypto::AESGCMSeal(keys.Key, keys.Nonce, plaintext, {});
  crypto::Wipe(keys.Key);
  if (!sealed) return sealed.error().Wrap("push: gcm");
  Bytes out = std::move(*ephemeral_public);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace kovrin::adapter::push
