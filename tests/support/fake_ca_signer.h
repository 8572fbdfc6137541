// An in-memory CA behind port::CASigner, for tests of the components that have
// certificates signed. Unless told otherwise every SignCert answers at once
// with the certificate "cert:<request id>". Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/time.h"
#include "port/ca_signer.h"

namespace kovrin::testing {

class FakeCASigner final : public port::CASigner {
 public:
  using Answer = std::function<port::SignCertResult(const protocol::CASignRequest&)>;

  // Answers of the usual kinds.
  static port::SignCertResult Certificate(const protocol::CASignRequest& request, Bytes cert);
  static port::SignCertResult Failure(Error error);

  // Every later SignCert answers through `answer`, called outside the fake's
  // lock (it may look at other fakes).
  void SetAnswer(Answer answer);
  // From now on SignCert records its request and then blocks until Release or
  // Close.
  void Hold();
  void Release();
  // Waits until `n` SignCert calls have arrived (held ones included), at most
  // `bound`.
  bool WaitForCalls(size_t n, base::Duration bound) const;
  // Every request SignCert received, in arrival order.
  std::vector<protocol::CASignRequest> Requests() const;

  // Releases held callers; they, and every later SignCert, fail with "no CA
  // connected".
  Status Close() override;
  bool IsConnected() const override;
  port::SignCertResult SignCert(const protocol::CASignRequest& request) override;
  // Always ErrNoCertCapableCA().
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
      protocol::IdentityCertValidateRequest& request) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // with mu_: a call arrived, or hold/close changed
  Answer answer_;  // guarded by mu_; empty: the default certificate
  std::vector<protocol::CASignRequest> requests_;  // guarded by mu_
  bool held_ = false;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kovrin::testing
