// Checks of signers' identity certificates by the CA services.
#pragma once

#include "base/error.h"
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

}  // namespace kovrin::port
