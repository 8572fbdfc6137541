/*
 * Signs a message's hash and stores the signature with the key's id, type and source and the
 * signing time, reaching the message only through callbacks so that one body serves different
 * message types.
 */
#include "gatewaykey/sign_payload.h"

namespace kovrin::gatewaykey {

// 12:00:05.9 becomes 12:00:05.
Time SignedAt(const Clock& clock) { return clock.Now().UTC().Truncate(Duration::Seconds(1)); }

Status SignPayloadWith(const Signer* key, const std::function<base::Sha256Digest()>& hash,
                       const std::function<void(protocol::GatewaySignature)>& set, const Clock& clock) {
  if (key == nullptr) return Error("gatewaykey: nil signer");
  set(protocol::GatewaySignature{});
  const base::Sha256Digest digest = hash();
  // Ed25519 signs these 32 bytes as its message, while the TPM key takes them as the finished
  // SHA-256 digest.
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

}  // namespace kovrin::gatewaykey
