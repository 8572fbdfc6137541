/*
 * Answers signing requests from memory and lets a test hold callers back, swap the answer or cut
 * the connection. SignCert records the request, wakes the waiters, blocks while the signer is
 * held, and then answers through the test's function or with a default certificate. One condition
 * variable serves both held callers and WaitForCalls, so changes are announced with notify_all;
 * waking a single thread could pick the wrong kind of waiter.
 */
#include "support/fake_ca_signer.h"

#include <utility>

#include "base/bytes.h"
#include "base/strings.h"

namespace kovrin::testing {

namespace {
const Error& NoCA() {
  static const Error e("no CA connected");
  return e;
}
}  // namespace

port::SignCertResult FakeCASigner::Certificate(const protocol::CASignRequest& request, Bytes cert) {
  port::SignCertResult r;
  r.answer = protocol::CASignResponse{.Type = std::string(protocol::kCASignResponse),
                                      .RequestID = request.RequestID,
                                      .Certificate = std::move(cert),
                                      .Error = {}};
  return r;
}

port::SignCertResult FakeCASigner::Failure(Error error) {
  port::SignCertResult r;
  r.status = std::move(error);
  return r;
}

void FakeCASigner::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void FakeCASigner::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeCASigner::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

bool FakeCASigner::WaitForCalls(size_t n, base::Duration bound) const {
  std::unique_lock lock(mu_);
  // The count covers every call since construction, so a second wait must ask for the running
  // total, not for the number of new calls.
  return changed_.wait_for(lock, bound.chrono(), [&] { return requests_.size() >= n; });
}

std::vector<protocol::CASignRequest> FakeCASigner::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Status FakeCASigner::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  return Ok();
}

bool FakeCASigner::IsConnected() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

port::SignCertResult FakeCASigner::SignCert(const protocol::CASignRequest& request) {
  Answer answer;
  {
    std::unique_lock lock(mu_);
    // Recorded before blocking, so that WaitForCalls can see a call that is still held.
    requests_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_ || closed_; });
    // Checked after the wait, so a close wins even when Release came too.
    if (closed_) return Failure(NoCA());
    // Read after the hold ends: an answer set while a call is held applies to that call. The copy
    // lets the function run without the lock.
    answer = answer_;
  }
  if (answer) return answer(request);
  return Certificate(request, base::ToBytes(StrCat("cert:", request.RequestID)));
}

Result<protocol::IdentityCertValidateResponse> FakeCASigner::ValidateIdentityCert(
    protocol::IdentityCertValidateRequest&) {
  return port::ErrNoCertCapableCA();
}

}  // namespace kovrin::testing
