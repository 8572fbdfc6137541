// The gateway's own key: its identity towards clients, phones, CA services,
// the push relay and the SIEM.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kovrin::gatewaykey {

inline constexpr std::string_view kKeyTypeEd25519 = "ed25519";
inline constexpr std::string_view kKeyTypeP256 = "p256";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceTPM = "tpm";

// A key that signs. Implementations are safe to share between threads once
// built; the key never changes while the process runs.
class Signer {
 public:
  virtual ~Signer() = default;

  // Releases the key's device, if any. Safe to call twice; Sign fails cleanly
  // afterwards.
  virtual Status Close() = 0;
  // The public key as a DER SubjectPublicKeyInfo (Ed25519 or P-256).
  virtual Bytes CryptoPublicKey() const = 0;
  // Lower-case hex SHA-256 of PublicKey(), 64 characters.
  virtual std::string KeyID() const = 0;
  // "ed25519" or "p256".
  virtual std::string KeyType() const = 0;
  // A copy of the public key bytes: 32 raw Ed25519 bytes, or the 33-byte
  // compressed P-256 point.
  virtual Bytes PublicKey() const = 0;
  // Ed25519: the 64-byte signature of `message`, whatever its length.
  // P-256: `message` must be a 32-byte SHA-256 digest; gives DER ECDSA.
  virtual Result<Bytes> Sign(ByteView message) const = 0;
  // "file" or "tpm".
  virtual std::string Source() const = 0;
};

}  // namespace kovrin::gatewaykey
