// Approval pushes to approvers' phones as the approval engine sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "json/writer.h"

namespace kovrin::port {

// What one approval push carries; the push body holds the same values under
// the same keys.
struct ApprovalPushPayload {
  std::string RequestID;
  std::string TargetHost;
  std::string TargetName;  // the server's display name; "" when none
  std::string TargetUser;  // the requested principal
  std::string Requester;   // the request's requester (device key id or signer id)
  Time ExpiresAt;
  int64_t CurrentStep = 0;
  bool operator==(const ApprovalPushPayload&) const = default;
};

// Members in field order; "target_name" left out when empty.
inline void WriteJSON(json::Writer& w, const ApprovalPushPayload& p) {
  w.BeginObject();
  w.Field("request_id", p.RequestID);
  w.Field("target_host", p.TargetHost);
  w.FieldOmitEmpty("target_name", p.TargetName);
  w.Field("target_user", p.TargetUser);
  w.Field("requester", p.Requester);
  w.Field("expires_at", p.ExpiresAt);
  w.Field("current_step", p.CurrentStep);
  w.EndObject();
}

// The push route. Safe to share between threads.
class PushSender {
 public:
  virtual ~PushSender() = default;
  // Whether the sender in use can send at all; callers push nobody while it
  // answers false.
  [[nodiscard]] virtual bool Enabled() const = 0;
  // Delivers one approval push to the phone with `push_token`, signed with
  // the gateway key; `sandbox`, when given, picks the push service's sandbox
  // environment. Runs to completion in the caller's task and may block on the
  // network for seconds; an empty token sends nothing. Failures are logged by
  // the sender, never reported.
  virtual void SendApprovalPush(std::string_view push_token, ApprovalPushPayload payload,
                                std::optional<bool> sandbox) = 0;
  // A notice to an admin's phone (a signer or device waiting, a relay
  // customer waiting). Same delivery rules as above.
  virtual void SendAdminNotify(std::string_view push_token, bool sandbox, std::string_view kind,
                               std::string_view title, std::string_view body) = 0;
  // A browser-console action waiting for a signature on the phone, carrying
  // the action's id. Same delivery rules as above.
  virtual void SendWebActionPush(std::string_view push_token, bool sandbox, std::string_view action_id,
                                 std::string_view title, std::string_view body) = 0;
};

// The sender of a gateway without a push route: never enabled, sends nothing.
class NoPushSender final : public PushSender {
 public:
  bool Enabled() const override { return false; }
  void SendApprovalPush(std::string_view, ApprovalPushPayload, std::optional<bool>) override {}
  void SendAdminNotify(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {}
  void SendWebActionPush(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace kovrin::port
