// An in-memory port::NotifyConsole: channels in a map, or, given a channel
// store, the channels that store holds (what an admin change's unit wrote);
// new ids "ch-1", "ch-2", ... in the order Prepare hands them out; targets
// masked as "<kind>:<url or chat id>"; tests sent are recorded and
// delivered; failures set by the test ("read" fails Channel and Channels).
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "port/notify_channel_store.h"
#include "port/notify_console.h"

namespace kovrin::testing {

class FakeNotifyConsole final : public port::NotifyConsole {
 public:
  FakeNotifyConsole() = default;
  // Over the channels of `store`, which must outlive the console.
  explicit FakeNotifyConsole(port::NotifyChannelStore& store) : store_(&store) {}

  // Puts a channel in place as if saved earlier; over a store, as a channel
  // whose destination masks as the view's target.
  void Put(port::ChannelView v) {
    std::lock_guard lock(mu_);
    if (store_ == nullptr) {
      views_[v.ID] = std::move(v);
      return;
    }
    core::notify::Channel c;
    c.ID = v.ID;
    c.Kind = v.Kind;
    c.Name = v.Name;
    c.Enabled = v.Enabled;
    const std::string prefix = v.Kind + ":";
    const std::string dest = v.Target.starts_with(prefix) ? v.Target.substr(prefix.size()) : v.Target;
    c.Config[v.Kind == "telegram" ? "chat_id" : "url"] = dest;
    c.Health = "unknown";
    KOVRIN_CHECK(store_->SaveNotifyChannel(c).ok());
  }
  void FailRead(std::optional<std::string> e) { Set(read_error_, std::move(e)); }
  void FailCheck(std::optional<std::string> e) { Set(check_error_, std::move(e)); }
  void FailPrepare(std::optional<std::string> e) { Set(prepare_error_, std::move(e)); }
  // The delivery error every Test gives until cleared.
  void FailTest(std::optional<std::string> e) { Set(test_error_, std::move(e)); }
  struct TestCall {
    std::string ChannelID;
    std::string Kind;
    core::notify::ChannelConfig Config;
  };
  // What Test received, in call order.
  std::vector<TestCall> Tests() const {
    std::lock_guard lock(mu_);
    return tests_;
  }
  // The channels Prepare received, in call order.
  std::vector<core::notify::Channel> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  std::optional<port::ChannelView> View(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto v = Find(id);
    if (!v) return std::nullopt;
    return *v;
  }

  Result<std::optional<port::ChannelView>> Channel(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (read_error_) return Error(*read_error_);
    return Find(std::string(id));
  }
  Result<std::vector<port::ChannelView>> Channels() override {
    std::lock_guard lock(mu_);
    if (read_error_) return Error(*read_error_);
    std::vector<port::ChannelView> out;
    if (store_ != nullptr) {
      auto all = store_->ListNotifyChannels();
      if (!all) return all.error();
      for (const auto& c : *all) out.push_back(ViewOf(c));
      return out;
    }
    for (const auto& [id, v] : views_) out.push_back(v);
    return out;
  }
  Result<std::string> Check(std::string_view kind, const core::notify::ChannelConfig& config) override {
    std::lock_guard lock(mu_);
    if (check_error_) return Error(*check_error_);
    return Mask(kind, config);
  }
  // The stored channel with the given name, flag and (when given)
  // destination; a new one with the next id. Stores nothing.
  Result<core::notify::Channel> Prepare(const core::notify::Channel& ch) override {
    std::lock_guard lock(mu_);
    if (prepare_error_) return Error(*prepare_error_);
    saved_.push_back(ch);
    core::notify::Channel out;
    if (ch.ID.empty()) {
      out.ID = StrCat("ch-", ++next_id_);
      out.Kind = ch.Kind;
      out.Health = "unknown";
    } else if (store_ != nullptr) {
      auto stored = store_->GetNotifyChannel(ch.ID);
      if (!stored) return stored.error();
      if (!*stored) return Error::Of(base::ErrorKind::kNotFound, "notify channel not found");
      out = std::move(**stored);
    } else {
      auto it = views_.find(ch.ID);
      if (it == views_.end()) return Error::Of(base::ErrorKind::kNotFound, "notify channel not found");
      out.ID = ch.ID;
      out.Kind = it->second.Kind;
    }
    // A stored channel keeps its name when none is given.
    if (!ch.Name.empty() || ch.ID.empty() || store_ == nullptr) out.Name = ch.Name;
    out.Enabled = ch.Enabled;
    if (!ch.Config.empty()) out.Config = ch.Config;
    return out;
  }
  Status Test(std::stop_token, std::string_view id, std::string_view kind,
              const core::notify::ChannelConfig& config) override {
    std::lock_guard lock(mu_);
    tests_.push_back({std::string(id), std::string(kind), config});
    if (test_error_) return Error(*test_error_);
    return Ok();
  }

 private:
  static std::string Mask(std::string_view kind, const core::notify::ChannelConfig& config) {
    auto it = config.find(kind == "telegram" ? "chat_id" : "url");
    return StrCat(kind, ":", it == config.end() ? std::string() : it->second);
  }
  static port::ChannelView ViewOf(const core::notify::Channel& c) {
    port::ChannelView v;
    v.ID = c.ID;
    v.Kind = c.Kind;
    v.Name = c.Name;
    v.Enabled = c.Enabled;
    v.Target = Mask(c.Kind, c.Config);
    v.Health = c.Health;
    return v;
  }
  // Under mu_.
  Result<std::optional<port::ChannelView>> Find(const std::string& id) const {
    if (store_ != nullptr) {
      auto c = store_->GetNotifyChannel(id);
      if (!c) return c.error();
      if (!*c) return std::optional<port::ChannelView>();
      return std::optional<port::ChannelView>(ViewOf(**c));
    }
    auto it = views_.find(id);
    if (it == views_.end()) return std::optional<port::ChannelView>();
    return std::optional<port::ChannelView>(it->second);
  }
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  port::NotifyChannelStore* const store_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, port::ChannelView> views_;  // guarded by mu_; without a store
  std::vector<core::notify::Channel> saved_;  // guarded by mu_
  std::vector<TestCall> tests_;  // guarded by mu_
  int next_id_ = 0;  // guarded by mu_
  std::optional<std::string> read_error_, check_error_, prepare_error_;  // guarded by mu_
  std::optional<std::string> test_error_;  // guarded by mu_
};

}  // namespace kovrin::testing
