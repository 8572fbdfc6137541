// The team notification channels as the consoles manage them: masked views,
// checks, test messages, and the channel a save would store. A channel's configuration (a
// webhook URL with its path and query, a Telegram bot token) never leaves
// through this port; views show a masked target only.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/notify/notify.h"
#include "json/writer.h"

namespace kovrin::port {

// What the consoles show of a channel. JSON members in this order: "id",
// "kind", "name", "enabled", "target", "health", "health_reason" (left out
// when empty), "fail_streak", "last_ok_at" (left out when none), "created_at",
// "updated_at".
struct ChannelView {
  std::string ID;
  std::string Kind;  // "webhook", "slack" or "telegram"
  std::string Name;
  bool Enabled = false;
  // The masked destination: "https://hooks.example.com/…", "telegram: bot
  // 123456 → chat -100200", or "(unreadable — enter the URL again)" for a
  // channel whose sealed configuration does not open.
  std::string Target;
  core::notify::Health Health;
  std::string HealthReason;
  int64_t FailStreak = 0;
  std::optional<base::Time> LastOKAt;
  base::Time CreatedAt;  // UTC, whole seconds
  base::Time UpdatedAt;  // UTC, whole seconds
  bool operator==(const ChannelView&) const = default;
};

inline void WriteJSON(json::Writer& w, const ChannelView& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("kind", v.Kind);
  w.Field("name", v.Name);
  w.Field("enabled", v.Enabled);
  w.Field("target", v.Target);
  w.Field("health", v.Health);
  w.FieldOmitEmpty("health_reason", v.HealthReason);
  w.Field("fail_streak", v.FailStreak);
  w.FieldOmitEmpty("last_ok_at", v.LastOKAt);
  w.Field("created_at", v.CreatedAt);
  w.Field("updated_at", v.UpdatedAt);
  w.EndObject();
}

// Thread-safe; holds no lock of its own while it calls the channel store,
// whose errors every operation returns unchanged, doing nothing after them.
// A configuration map that is empty counts as none given.
class NotifyConsole {
 public:
  virtual ~NotifyConsole() = default;

  // The channel's view, or nullopt when no channel has that id.
  [[nodiscard]] virtual Result<std::optional<ChannelView>> Channel(std::string_view id) = 0;
  // Every channel's view, by creation time, ties by id.
  [[nodiscard]] virtual Result<std::vector<ChannelView>> Channels() = 0;
  // Whether a kind and configuration make a usable destination; gives its
  // masked target. Sends nothing.
  [[nodiscard]] virtual Result<std::string> Check(std::string_view kind,
                                                  const core::notify::ChannelConfig& config) = 0;
  // The channel as a save of `channel` stores it, stored nowhere: a new one
  // (empty ID) with a fresh id, or a stored one changed. The configuration
  // is kept to the kind's keys with blanks trimmed and checked; a changed
  // destination resets the health to "unknown"; an empty Config keeps the
  // stored destination. The caller writes the result (with its ledger entry)
  // as one unit. Errors: "notify channel not found" for an id no channel
  // has, a kind other than the stored one, a refused destination.
  [[nodiscard]] virtual Result<core::notify::Channel> Prepare(const core::notify::Channel& channel) = 0;
  // Sends a test message to a stored channel (its kind; the given
  // configuration, else its stored one) or, without an id, to the given kind
  // and configuration. Only a stored channel tested with its stored
  // configuration has the attempt recorded. The error is the delivery's
  // ("permanent: <reason>" or the reason alone), or a refused check.
  // `cancel` ends the exchange early.
  [[nodiscard]] virtual Status Test(std::stop_token cancel, std::string_view channel_id, std::string_view kind,
                                    const core::notify::ChannelConfig& config) = 0;
};

// The stand-in where the channels cannot be managed: every operation fails
// with "notification channels are not available on this gateway".
class NoNotifyConsole final : public NotifyConsole {
 public:
  Result<std::optional<ChannelView>> Channel(std::string_view) override { return Unavailable(); }
  Result<std::vector<ChannelView>> Channels() override { return Unavailable(); }
  Result<std::string> Check(std::string_view, const core::notify::ChannelConfig&) override { return Unavailable(); }
  Result<core::notify::Channel> Prepare(const core::notify::Channel&) override { return Unavailable(); }
  Status Test(std::stop_token, std::string_view, std::string_view, const core::notify::ChannelConfig&) override {
    return Unavailable();
  }

 private:
  static Error Unavailable() {
    return Error::Of(base::ErrorKind::kUnavailable, "notification channels are not available on this gateway");
  }
};

}  // namespace kovrin::port
