/*
 * Fills in a question about a peer's identity certificate and signs it as the last step; the
 * signing half can also be called alone on a question filled elsewhere.
 */
#include "port/cert_validator.h"

#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin::port {

Result<protocol::IdentityCertValidateRequest> IdentityCertQuestion(const PayloadSigner& key, const Clock& clock,
                                                                   std::string_view subject_id, ByteView cert,
                                                                   ByteView public_key, std::string_view key_type,
                                                                   std::string_view role) {
  protocol::IdentityCertValidateRequest q;
  // Type and id are set before signing, so that the CA can check the
  // signature over the message exactly as it is sent.
  q.Type = std::string(protocol::kIdentityCertValidateRequest);
  // Eight random bytes become 16 hex digits, so with the prefix an id is 24 characters long.
  auto id = crypto::RandomBytes(8);
  if (!id) return id.error().Wrap("cert validate request id");
  q.RequestID = StrCat("certval-", base::HexEncode(*id));
  q.SignerID = std::string(subject_id);
  // Copied, like the texts around it, so the question does not depend on the caller's views
  // staying alive.
  q.Cert.assign(cert.begin(), cert.end());
  q.SignerPublicKeyHex = base::HexEncode(public_key);
  q.SignerKeyType = std::string(key_type);
  q.SignerRole = std::string(role);
  // Every field must be set by now, as the signature is over the finished message. The error
  // already has its prefix and is not wrapped twice.
  if (auto st = SignIdentityCertQuestion(key, clock, q); !st) return st.error();
  return q;
}

Status SignIdentityCertQuestion(const PayloadSigner& key, const Clock& clock,
                                protocol::IdentityCertValidateRequest& q) {
  if (auto st = SignPayload(&key, q, clock); !st) return st.error().Wrap("sign cert validate request");
  return Ok();
}

}  // namespace kovrin::port
