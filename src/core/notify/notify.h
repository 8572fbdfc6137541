// Notification records: what raisers of a notification fill in and the team
// channel dispatcher delivers, with the links notifications carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kovrin::core::notify {

using EventKind = std::string;
inline constexpr std::string_view kApprovalRequested = "approval_requested";
inline constexpr std::string_view kApprovalResolved = "approval_resolved";
inline constexpr std::string_view kWebActionRequested = "web_action_requested";
inline constexpr std::string_view kAdminNotify = "admin_notify";
inline constexpr std::string_view kTest = "test";

using Resolution = std::string;
inline constexpr std::string_view kResolutionApproved = "approved";
inline constexpr std::string_view kResolutionDenied = "denied";
inline constexpr std::string_view kResolutionExpired = "expired";
inline constexpr std::string_view kResolutionFailed = "failed";

using Health = std::string;
inline constexpr std::string_view kHealthUnknown = "unknown";
inline constexpr std::string_view kHealthOK = "ok";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthDead = "dead";

// The human-readable part of an event.
struct Content {
  std::string Title;
  std::string Body;
  std::string TargetHost;
  std::string TargetUser;
  std::string Requester;
  bool operator==(const Content&) const = default;
};

struct Event {
  notify::EventKind Kind;
  std::string ID;  // the request, action or record the event is about
  std::string Topic;  // page kind of the links; empty: the event kind
  notify::Resolution Resolution;  // for approval_resolved
  int64_t Step = 0;  // chain step concerned, 0 when none
  Time ExpiresAt;  // zero: never expires
  notify::Content Content;

  // False for the zero ExpiresAt; else whether `now` is after it.
  bool Expired(Time now) const { return !ExpiresAt.IsZero() && now.After(ExpiresAt); }
  bool operator==(const Event&) const = default;
};

// Channel configuration: "url" for webhook and Slack; "bot_token" and
// "chat_id" for Telegram.
using ChannelConfig = std::map<std::string, std::string>;

// A team notification channel.
struct Channel {
  std::string ID;
  std::string Kind;  // "webhook", "slack" or "telegram"
  std::string Name;
  bool Enabled = false;
  ChannelConfig Config;
  notify::Health Health;
  std::string HealthReason;
  int64_t FailStreak = 0;  // consecutive failed deliveries
  std::optional<Time> LastOKAt;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Channel&) const = default;
};

// Why one delivery failed. A permanent failure marks the channel dead at once.
struct DeliveryError {
  bool Permanent = false;
  std::string Reason;
  // "permanent: <reason>" or the reason alone.
  std::string Error() const { return Permanent ? "permanent: " + Reason : Reason; }
};

// The values trimmed; keys with empty values left out; nullopt when all are
// empty.
std::optional<ChannelConfig> ConfigFrom(std::string_view url, std::string_view bot_token, std::string_view chat_id);

// "roderurer://open/<kind>[/<id>]?gw=<gateway URL>", or "" without a gateway
// URL. Trailing "/" of the gateway URL are dropped first.
std::string AppLink(std::string_view gateway_url, std::string_view page_kind, std::string_view id);
// "<gateway URL>/v1/open/<kind>[/<id>]", or "" without a gateway URL.
std::string OpenPageURL(std::string_view gateway_url, std::string_view page_kind, std::string_view id);

// A path segment as the links escape it: letters, digits, "-_.~" and
// "$&+:=@" kept, every other byte as %XX with upper-case hex. A query value
// is `base::QueryEscape`.
std::string PathEscape(std::string_view s);

}  // namespace kovrin::core::notify
