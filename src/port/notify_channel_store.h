// The team notification channels (webhook, Slack, Telegram) with their
// delivery health, and the log of delivery attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/notify/notify.h"

namespace kovrin::port {

// Thread-safe; channels are read from storage on every call (nothing is
// cached). A channel's configuration is sealed at rest: a stored
// configuration that no longer opens (the sealing key was replaced, the bytes
// were altered) is no error: the channel reads back without configuration,
// with health "dead" and a reason beginning
// "config cannot be decrypted (was the notify secret key replaced?): ".
// Storage errors are returned as they come.
class NotifyChannelStore {
 public:
  virtual ~NotifyChannelStore() = default;

  // No channel with that id is no error. Its attempts stay until pruned.
  [[nodiscard]] virtual Status DeleteNotifyChannel(std::string_view id) = 0;
  // The channel, or nullopt when none has that id.
  [[nodiscard]] virtual Result<std::optional<core::notify::Channel>> GetNotifyChannel(std::string_view id) = 0;
  // Every channel, by creation time, ties by id.
  [[nodiscard]] virtual Result<std::vector<core::notify::Channel>> ListNotifyChannels() = 0;
  // Removes the attempts made before `cutoff` (whole seconds) and returns how
  // many went.
  [[nodiscard]] virtual Result<int64_t> PruneNotifyAttempts(Time cutoff) = 0;
  // Logs one delivery attempt and moves the channel's health in the same
  // call: delivered -> streak 0, "ok", no reason, last success `at`; failed
  // -> streak + 1, reason `reason`, health "dead" when `permanent`, else
  // "degraded" from a streak of 3 on, else unchanged. Returns the streak that
  // this attempt produced (concurrent attempts each count once); 0 when no
  // channel has that id (the attempt is still logged).
  [[nodiscard]] virtual Result<int64_t> RecordNotifyAttempt(std::string_view channel_id, std::string_view event_id,
                                                            bool delivered, bool permanent, std::string_view reason,
                                                            Time at) = 0;
  // Inserts the channel or, for an existing id, overwrites kind, name,
  // enabled, configuration, health, reason, streak and update time; the
  // creation time and the last success stay as stored.
  [[nodiscard]] virtual Status SaveNotifyChannel(const core::notify::Channel& channel) = 0;
};

}  // namespace kovrin::port
