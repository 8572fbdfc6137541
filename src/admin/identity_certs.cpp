/*
 * Asks a CA about a signer's identity certificate, turns the answer into a decision and writes
 * that decision into a signer record. AskAboutCert only asks and decides; applying is a separate
 * call. Because the record can change while the CA is being asked, the verdict keeps the key, key
 * type and role it asked about, and AskedAbout compares them with the record at hand.
 */
#include "admin/identity_certs.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "port/cert_question.h"

namespace kovrin::admin {

bool IsRejectingReason(std::string_view reason_code) {
  static constexpr std::array<std::string_view, 8> kRejecting = {
      "revoked",       "key_not_hex",       "key_mismatch",       "cert_required",
      "decode_failed", "key_type_mismatch", "missing_signer_key", "missing_signer_key_type"};
  return std::ranges::find(kRejecting, reason_code) != kRejecting.end();
}

CertDecision DecideCert(const Result<protocol::IdentityCertValidateResponse>& answer) {
  if (answer) {
    if (answer->Valid) return CertDecision::kAccepted;
    if (IsRejectingReason(answer->ReasonCode)) return CertDecision::kRejected;
    // A reason outside the list, an empty one included, parks the certificate, so an unknown code
    // never rejects it.
    return CertDecision::kParked;
  }
  if (answer.error().Is(port::ErrNoCertCapableCA())) return CertDecision::kUnverified;
  return CertDecision::kParked;
}

void ApplyCertDecision(CertDecision d, core::signer::SignerRecord& rec, ByteView cert, Time now) {
  switch (d) {
    case CertDecision::kAccepted:
    case CertDecision::kUnverified:
      rec.IdentityCert.assign(cert.begin(), cert.end());
      rec.IdentityCertVerified = d == CertDecision::kAccepted;
      rec.PendingIdentityCert.clear();
      rec.PendingIdentityCertAt.reset();
      return;
    case CertDecision::kParked:
      // The current certificate and its verified flag stay as they are.
      rec.PendingIdentityCert.assign(cert.begin(), cert.end());
      rec.PendingIdentityCertAt = now.UTC();
      return;
    case CertDecision::kRejected:
      return;
  }
}

bool CertVerdict::AskedAbout(const core::signer::SignerRecord& s) const {
  return s.PublicKey == PublicKey && s.KeyType == KeyType && s.Role == Role;
}

CertVerdict AskAboutCert(port::CertValidator& ca, const port::PayloadSigner& key, const Clock& clock,
                         const core::signer::SignerRecord& s, ByteView cert) {
  auto q = port::CertQuestion(key, clock, s.SignerID, cert, s.PublicKey, s.KeyType, s.Role);
  // A question that could not be built goes to DecideCert as its error, without a call to the CA.
  Result<protocol::IdentityCertValidateResponse> answer =
      q ? ca.ValidateIdentityCert(*q) : Result<protocol::IdentityCertValidateResponse>(q.error());
  const CertDecision d = DecideCert(answer);
  return CertVerdict{std::move(answer), d, s.PublicKey, s.KeyType, s.Role};
}

}  // namespace kovrin::admin
