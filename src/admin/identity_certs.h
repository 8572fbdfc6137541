// Signers' identity certificates as the CA services judge them: the question,
// the decision its answer makes, and what the decision does to a record.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/signer/signer.h"
#include "port/cert_validator.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin::admin {

// What an identity certificate becomes after the CA was asked.
enum class CertDecision {
  kAccepted,    // current, verified
  kRejected,    // refused; nothing changes
  kUnverified,  // current, not verified: no CA has ever offered the check
  kParked,      // pending, for the re-check when a CA connects
};

// Whether `reason_code` is one of the eight codes that reject a certificate.
bool IsRejectingReason(std::string_view reason_code);

// The first matching row of the decision table: a valid answer accepts; an
// invalid one with one of the eight rejecting reason codes rejects; the error
// that no CA ever offered the check leaves it unverified; anything else parks.
CertDecision DecideCert(const Result<protocol::IdentityCertValidateResponse>& answer);

// The decision's effect on the record: accepted and unverified make `cert`
// current (and clear the pending one), parked makes it the pending one at
// `now` in UTC, rejected changes nothing.
void ApplyCertDecision(CertDecision d, core::signer::SignerRecord& rec, ByteView cert, Time now);

// The CA's verdict on a signer's certificate, with what the question named.
struct CertVerdict {
  Result<protocol::IdentityCertValidateResponse> Answer;
  CertDecision Decision;
  Bytes PublicKey;
  std::string KeyType;
  std::string Role;
  // The question named this signer's key, key type and role as `s` holds them.
  bool AskedAbout(const core::signer::SignerRecord& s) const;
};

// Asks the CA services about `cert` of the signer `s` (its id, key, key type
// and role), the question signed with `key`, and decides.
CertVerdict AskAboutCert(port::CertValidator& ca, const port::PayloadSigner& key, const Clock& clock,
                         const core::signer::SignerRecord& s, ByteView cert);

}  // namespace kovrin::admin
