/*
 * Keeps what each send receives in one of two lists behind one lock: approval pushes in one, admin
 * notices and web-action pushes together in the other, so order is known within a list but not
 * between them. The enabled flag is only reported back; a send is recorded even when it is false.
 */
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

std::vector<FakePushSender::Notice> FakePushSender::Notices() const {
  std::lock_guard lock(mu_);
  return notices_;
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

void FakePushSender::SendAdminNotify(std::string_view push_token, bool sandbox, std::string_view kind,
                                     std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notices_.push_back(Notice{std::string(push_token), sandbox, std::string(kind), "", std::string(title),
                            std::string(body)});
}

// Shares the notice list with SendAdminNotify, which leaves ActionID empty; the fixed kind
// "web_action" marks these entries.
void FakePushSender::SendWebActionPush(std::string_view push_token, bool sandbox, std::string_view action_id,
                                       std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notices_.push_back(Notice{std::string(push_token), sandbox, "web_action", std::string(action_id),
                            std::string(title), std::string(body)});
}

}  // namespace kovrin::testing
