#include "api/client/signature_memo.h"

namespace kovrin::api::client {

Status SignatureMemo::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  kept_.clear();
  return Ok();
}

Result<Bytes> SignatureMemo::Sign(ByteView message) const {
  if (message.size() != kDigestSize) return key_.Sign(message);
  std::string digest(base::AsText(message));
  {
    std::lock_guard lock(mu_);
    if (closed_) return key_.Sign(message);
    if (auto it = kept_.find(digest); it != kept_.end()) return it->second;
  }
  // Signed outside the lock: a TPM signature takes milliseconds. Two
  // threads may sign the same digest at once; either signature is kept.
  auto sig = key_.Sign(message);
  if (!sig) return sig;
  std::lock_guard lock(mu_);
  if (closed_) return sig;
  if (kept_.size() >= capacity_) kept_.clear();
  kept_.emplace(std::move(digest), *sig);
  return sig;
}

}  // namespace kovrin::api::client
