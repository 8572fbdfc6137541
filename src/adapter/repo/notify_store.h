// The notification channel store: team channels with their sealed
// configuration and delivery health (`notify_channels`), and the log of
// delivery attempts (`notify_attempts`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "adapter/repo/hooks.h"
#include "base/error.h"
#include "core/notify/notify.h"
#include "dbx/db.h"
#include "port/notify_channel_store.h"
#include "port/sealer.h"

namespace kovrin::adapter::repo {

// Change topics handed to the hooks.
inline constexpr std::string_view kTopicNotifyChannels = "notify_channels";
inline constexpr std::string_view kTopicNotifyAttempts = "notify_attempts";

// hook(topic) after a change was stored.
using TopicChangeHook = std::function<void(std::string_view topic)>;

// Failures that make a channel dead without making a read fail.
inline constexpr std::string_view kUndecryptableConfigReason =
    "config cannot be decrypted (was the notify secret key replaced?): ";

// See port::NotifyChannelStore for the contract. Thread-safe; keeps no copy
// of any channel, and the only state is the hook list. Hooks see
// "notify_channels" after a channel row was written, deleted or had its
// health moved, "notify_attempts" after attempts were added or removed.
class NotifyStore final : public port::NotifyChannelStore {
 public:
  // Use NewNotifyStore.
  NotifyStore(dbx::DB& db, std::shared_ptr<const port::Sealer> sealer);

  // Appends a hook (a null one is ignored); hooks run in registration order
  // on the writer's task after the change is stored.
  void SetOnChange(TopicChangeHook hook) { hooks_.Add(std::move(hook)); }

  Status DeleteNotifyChannel(std::string_view id) override;
  Result<std::optional<core::notify::Channel>> GetNotifyChannel(std::string_view id) override;
  Result<std::vector<core::notify::Channel>> ListNotifyChannels() override;
  Result<int64_t> PruneNotifyAttempts(Time cutoff) override;
  Result<int64_t> RecordNotifyAttempt(std::string_view channel_id, std::string_view event_id, bool delivered,
                                      bool permanent, std::string_view reason, Time at) override;
  Status SaveNotifyChannel(const core::notify::Channel& channel) override;

 private:
  friend class RecordWriter;
  friend class Units;

  core::notify::Channel Scan(const dbx::Row& row, Status& st) const;
  // The channel's row written (its configuration sealed) or deleted on `x`;
  // the rows changed. No hook runs.
  Result<int64_t> SaveOn(dbx::Executor& x, const core::notify::Channel& channel) const;
  Result<int64_t> DeleteOn(dbx::Executor& x, std::string_view id) const;
  void Changed() const { hooks_.Fire(kTopicNotifyChannels); }

  dbx::DB& db_;  // shared pool, owned by the caller
  const std::shared_ptr<const port::Sealer> sealer_;  // never null
  HookList<std::string_view> hooks_;
};

// Creates the two tables and the index on attempt times when missing.
// Errors: "notify store: a sealer is required", "init notify schema: <cause>".
// `db` must outlive the store.
Result<std::unique_ptr<NotifyStore>> NewNotifyStore(dbx::DB& db, std::shared_ptr<const port::Sealer> sealer);

}  // namespace kovrin::adapter::repo
