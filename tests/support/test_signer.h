// An Ed25519 gateway key held in memory, for tests that need something to
// sign with, and the matching verification.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "port/payload_signer.h"

namespace kovrin::testing {

class TestSigner final : public port::PayloadSigner {
 public:
  // A key from a 32-byte seed (the same seed gives the same key), or a fresh
  // random one.
  static std::unique_ptr<TestSigner> FromSeed(ByteView seed);
  static std::unique_ptr<TestSigner> Generate();
  ~TestSigner() override;

  Status Close() override;
  Bytes CryptoPublicKey() const override;
  std::string KeyID() const override;
  std::string KeyType() const override { return std::string(port::kKeyTypeEd25519); }
  Bytes PublicKey() const override { return public_key_; }
  Result<Bytes> Sign(ByteView message) const override;
  std::string Source() const override { return std::string(port::kSourceFile); }

 private:
  struct Key;
  explicit TestSigner(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
  Bytes public_key_;
};

// True when `sig` is a valid Ed25519 signature of `message` by the 32-byte
// public key.
bool VerifyEd25519(ByteView public_key, ByteView message, ByteView sig);

}  // namespace kovrin::testing
