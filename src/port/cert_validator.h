// Checks of signers' identity certificates by the CA services.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin::port {

// "no CA advertises identity_cert_validate": ValidateIdentityCert's error when
// no CA service has offered identity checks since the gateway started, so
// that callers can tell "nobody can check" from other failures. Compare with
// Is().
inline const Error& ErrNoCertCapableCA() {
  static const Error e = Error::Sentinel("no CA advertises identity_cert_validate", base::ErrorKind::kUnavailable);
  return e;
}

// Safe to share between threads.
class CertValidator {
 public:
  virtual ~CertValidator() = default;
  // Asks every connected CA that offers identity checks about `request`'s
  // certificate at once and waits (at most about 5 s) for the verdict: the
  // first valid answer, else the first invalid answer that names a reason
  // code. An empty RequestID is filled in, in the caller's record, as
  // "certval-<n>". Errors: "no CA connected", ErrNoCertCapableCA(), "no
  // connected CA advertises identity_cert_validate", "no CA answered the
  // identity cert check".
  [[nodiscard]] virtual Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
      protocol::IdentityCertValidateRequest& request) = 0;
};

// The question to the CA services about the identity certificate `cert` of
// a signer or device (its id, key, key type and role), with a fresh id
// ("certval-" and 16 hex digits), signed with `key` at `clock`'s time.
// Errors: "cert validate request id: ...", "sign cert validate request: ...".
[[nodiscard]] Result<protocol::IdentityCertValidateRequest> IdentityCertQuestion(
    const PayloadSigner& key, const Clock& clock, std::string_view subject_id, ByteView cert, ByteView public_key,
    std::string_view key_type, std::string_view role);
// Signs `q` (again) with `key` at `clock`'s time. Error: "sign cert validate
// request: ...".
[[nodiscard]] Status SignIdentityCertQuestion(const PayloadSigner& key, const Clock& clock,
                                              protocol::IdentityCertValidateRequest& q);

}  // namespace kovrin::port
