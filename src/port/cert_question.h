// The gateway's question to the CA services about a peer's identity
// certificate, signed with the gateway key, and the refusal a CA's "not
// valid" answer becomes: the one form of the question whoever asks it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/digest.h"
#include "port/cert_validator.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin::port {

// The question about `cert` of the peer `subject_id` (its public key, key
// type and role as the gateway holds them), with a fresh request id, signed
// with `key`. The type and id are set before signing, so that the CA can
// check the signature over the message exactly as it is sent. Errors: "cert
// validate request id: ...", "sign cert validate request: ...".
inline Result<protocol::IdentityCertValidateRequest> CertQuestion(const PayloadSigner& key, const Clock& clock,
                                                                  std::string_view subject_id, ByteView cert,
                                                                  ByteView public_key, std::string_view key_type,
                                                                  std::string_view role) {
  protocol::IdentityCertValidateRequest q;
  q.Type = std::string(protocol::kIdentityCertValidateRequest);
  auto id = crypto::RandomBytes(8);
  if (!id) return id.error().Wrap("cert validate request id");
  q.RequestID = StrCat("certval-", base::HexEncode(*id));
  q.SignerID = std::string(subject_id);
  q.Cert.assign(cert.begin(), cert.end());
  q.SignerPublicKeyHex = base::HexEncode(public_key);
  q.SignerKeyType = std::string(key_type);
  q.SignerRole = std::string(role);
  if (auto st = SignPayload(&key, q, clock); !st) return st.error().Wrap("sign cert validate request");
  return q;
}

// Asks the CA services `ca` that question and waits for the verdict (see
// CertValidator). Errors: CertQuestion's, and the CA link's own.
inline Result<protocol::IdentityCertValidateResponse> AskCAForCert(CertValidator& ca, const PayloadSigner& key,
                                                                   const Clock& clock, std::string_view subject_id,
                                                                   ByteView cert, ByteView public_key,
                                                                   std::string_view key_type, std::string_view role) {
  auto q = CertQuestion(key, clock, subject_id, cert, public_key, key_type, role);
  if (!q) return q.error();
  return ca.ValidateIdentityCert(*q);
}

// The detail of a change refused because a CA answered that the identity
// certificate is not valid: the CA's answer, whose reason and reason code
// the refusal shows.
class IdentityCertRefused final : public ErrorDetail {
 public:
  explicit IdentityCertRefused(protocol::IdentityCertValidateResponse answer) : Answer(std::move(answer)) {}
  protocol::IdentityCertValidateResponse Answer;
};

// "identity cert rejected: " and the CA's reason, kind kInvalid, with the
// answer as its IdentityCertRefused detail.
inline Error ErrIdentityCertRefused(const protocol::IdentityCertValidateResponse& answer) {
  return Error::WithDetail(StrCat("identity cert rejected: ", answer.Reason),
                           std::make_shared<const IdentityCertRefused>(answer))
      .WithKind(base::ErrorKind::kInvalid);
}

}  // namespace kovrin::port
