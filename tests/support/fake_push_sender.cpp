#include "support/fake_push_sender.h"

#include <utility>

namespace kovrin::testing {

void FakePushSender::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

std::vector<FakePushSender::Push> FakePushSender::Pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

bool FakePushSender::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void FakePushSender::SendApprovalPush(std::string_view push_token, port::ApprovalPushPayload payload,
                                      std::optional<bool> sandbox) {
  std::lock_guard lock(mu_);
  pushes_.push_back(Push{std::string(push_token), std::move(payload), sandbox});
}

}  // namespace kovrin::testing
