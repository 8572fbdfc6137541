// The link to the CA services as the approval engine sees it: have a
// certificate signed, check a signer's identity certificate.
#pragma once

#include <optional>

#include "base/error.h"
#include "port/cert_validator.h"
#include "protocol/messages.h"

namespace kovrin::port {

// What SignCert gives back. `status` is Ok on success, and `answer` then holds
// the CA's answer with an empty Error. When a CA answered with an error text,
// `answer` holds that answer and `status` the error "CA error: <text>";
// otherwise a failure comes without an answer.
struct SignCertResult {
  std::optional<protocol::CASignResponse> answer;
  Status status;

  bool ok() const { return status.ok(); }
};

// Implementations are safe to share between threads: any number of callers
// may sign and check at once, each waiting only for its own answer.
class CASigner : public CertValidator {
 public:
  // Ends every CA session and releases every waiting caller; later calls
  // fail. Idempotent; returns no error.
  virtual Status Close() = 0;
  // Whether at least one CA service is connected.
  [[nodiscard]] virtual bool IsConnected() const = 0;
  // Has one CA sign the SSH certificate `request` describes, trying the
  // connected CAs in turn until one answers; blocks until an answer, a
  // failure or a time-out. Errors include "no CA connected", "CA error:
  // <text>", "CA <id> sign timeout (30s)" and "all <n> CA(s) failed: <cause>".
  [[nodiscard]] virtual SignCertResult SignCert(const protocol::CASignRequest& request) = 0;
};

}  // namespace kovrin::port
