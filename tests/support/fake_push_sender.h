// An in-memory push route behind port::PushSender that records every push
// instead of sending it. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/push_sender.h"

namespace kovrin::testing {

class FakePushSender final : public port::PushSender {
 public:
  struct Push {
    std::string Token;
    port::ApprovalPushPayload Payload;
    std::optional<bool> Sandbox;
    bool operator==(const Push&) const = default;
  };

  // An admin notice or a console-action push.
  struct Notice {
    std::string Token;
    bool Sandbox = false;
    std::string Kind;  // the admin notice's kind; "web_action" for a console action
    std::string ActionID;  // console actions only
    std::string Title;
    std::string Body;
    bool operator==(const Notice&) const = default;
  };

  explicit FakePushSender(bool enabled = true) : enabled_(enabled) {}
  void SetEnabled(bool enabled);
  // Every push so far, in the order sent.
  std::vector<Push> Pushes() const;
  std::vector<Notice> Notices() const;

  bool Enabled() const override;
  // Records the push, empty token included.
  void SendApprovalPush(std::string_view push_token, port::ApprovalPushPayload payload,
                        std::optional<bool> sandbox) override;
  void SendAdminNotify(std::string_view push_token, bool sandbox, std::string_view kind, std::string_view title,
                       std::string_view body) override;
  void SendWebActionPush(std::string_view push_token, bool sandbox, std::string_view action_id,
                         std::string_view title, std::string_view body) override;

 private:
  mutable std::mutex mu_;
  bool enabled_;              // guarded by mu_
  std::vector<Push> pushes_;  // guarded by mu_
  std::vector<Notice> notices_;  // guarded by mu_
};

}  // namespace kovrin::testing
