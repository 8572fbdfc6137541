// An in-memory port::NotifyConsole: channels in a map, ids "ch-1", "ch-2", ...
// in creation order, targets masked as "<kind>:<url or chat id>"; tests sent
// are recorded and delivered; failures set by the test ("read" fails Channel
// and Channels). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "port/notify_console.h"

namespace kovrin::testing {

class FakeNotifyConsole final : public port::NotifyConsole {
 public:
  // Puts a channel in place as if saved earlier.
  void Put(port::ChannelView v) {
    std::lock_guard lock(mu_);
    views_[v.ID] = std::move(v);
  }
  void FailRead(std::optional<std::string> e) { Set(read_error_, std::move(e)); }
  void FailCheck(std::optional<std::string> e) { Set(check_error_, std::move(e)); }
  void FailSave(std::optional<std::string> e) { Set(save_error_, std::move(e)); }
  void FailDelete(std::optional<std::string> e) { Set(delete_error_, std::move(e)); }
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
  // The channels Save received, in call order.
  std::vector<core::notify::Channel> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  std::optional<port::ChannelView> View(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = views_.find(id);
    if (it == views_.end()) return std::nullopt;
    return it->second;
  }

  Result<std::optional<port::ChannelView>> Channel(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (read_error_) return Error(*read_error_);
    auto it = views_.find(std::string(id));
    if (it == views_.end()) return std::optional<port::ChannelView>();
    return std::optional<port::ChannelView>(it->second);
  }
  Result<std::vector<port::ChannelView>> Channels() override {
    std::lock_guard lock(mu_);
    if (read_error_) return Error(*read_error_);
    std::vector<port::ChannelView> out;
    for (const auto& [id, v] : views_) out.push_back(v);
    return out;
  }
  Result<std::string> Check(std::string_view kind, const core::notify::ChannelConfig& config) override {
    std::lock_guard lock(mu_);
    if (check_error_) return Error(*check_error_);
    return Mask(kind, config);
  }
  Status Delete(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (delete_error_) return Error(*delete_error_);
    if (views_.erase(std::string(id)) == 0) return Error("notify channel not found");
    return Ok();
  }
  Result<core::notify::Channel> Save(const core::notify::Channel& ch) override {
    std::lock_guard lock(mu_);
    if (save_error_) return Error(*save_error_);
    saved_.push_back(ch);
    core::notify::Channel out = ch;
    port::ChannelView v;
    if (out.ID.empty()) {
      out.ID = StrCat("ch-", ++next_id_);
    } else {
      v = views_[out.ID];
    }
    v.ID = out.ID;
    v.Kind = out.Kind.empty() ? v.Kind : out.Kind;
    out.Kind = v.Kind;
    v.Name = out.Name;
    v.Enabled = out.Enabled;
    if (!out.Config.empty()) v.Target = Mask(v.Kind, out.Config);
    views_[v.ID] = v;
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
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  std::map<std::string, port::ChannelView> views_;  // guarded by mu_
  std::vector<core::notify::Channel> saved_;  // guarded by mu_
  std::vector<TestCall> tests_;  // guarded by mu_
  int next_id_ = 0;  // guarded by mu_
  std::optional<std::string> read_error_, check_error_, save_error_, delete_error_;  // guarded by mu_
  std::optional<std::string> test_error_;  // guarded by mu_
};

}  // namespace kovrin::testing
