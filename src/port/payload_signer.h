// The gateway's own key as the rest of the system sees it (its identity
// towards clients, phones, CA services, the push relay and the SIEM), and
// filling a message's "gateway_sig": the one way the gateway signs its own
// messages. The key itself (a file or the TPM) lives in gatewaykey.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/digest.h"
#include "protocol/canonical.h"
#include "protocol/messages.h"

namespace kovrin::port {

inline constexpr std::string_view kKeyTypeEd25519 = "ed25519";
inline constexpr std::string_view kKeyTypeP256 = "p256";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceTPM = "tpm";

// A key that signs. Implementations are safe to share between threads once
// built; the key never changes while the process runs.
class PayloadSigner {
 public:
  virtual ~PayloadSigner() = default;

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

// The current time in UTC, cut to the whole second: the time of every
// signature the gateway makes.
inline Time SignedAt(const Clock& clock = base::SystemClock()) {
  return clock.Now().UTC().Truncate(Duration::Seconds(1));
}

// Signs the canonical hash that `hash` computes and stores the signature
// through `set`. An all-empty signature is stored first, so no earlier
// signature survives a failure. Errors: "gatewaykey: nil signer" (nothing
// stored), "sign: <cause>".
inline Status SignPayloadWith(const PayloadSigner* key, const std::function<crypto::Sha256Digest()>& hash,
                              const std::function<void(protocol::GatewaySignature)>& set,
                              const Clock& clock = base::SystemClock()) {
  if (key == nullptr) return Error::Of(base::ErrorKind::kUnavailable, "gatewaykey: nil signer");
  set(protocol::GatewaySignature{});
  const crypto::Sha256Digest digest = hash();
  auto sig = key->Sign(digest);
  if (!sig) return sig.error().Wrap("sign");
  protocol::GatewaySignature gs;
  gs.SignerID = key->KeyID();
  gs.Signature = std::move(*sig);
  gs.SignedAt = SignedAt(clock);
  gs.KeyType = key->KeyType();
  gs.Source = key->Source();
  set(std::move(gs));
  return Ok();
}

// Signs a message with a GatewaySig member. Fill every other member first:
// the signature covers them as they stand now.
template <class Msg>
Status SignPayload(const PayloadSigner* key, Msg& msg, const Clock& clock = base::SystemClock()) {
  return SignPayloadWith(
      key, [&msg] { return protocol::CanonicalHash(msg); },
      [&msg](protocol::GatewaySignature s) { msg.GatewaySig = std::move(s); }, clock);
}

}  // namespace kovrin::port
