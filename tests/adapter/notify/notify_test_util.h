// Helpers of the dispatcher's tests: channel stores (none, a real one on
// SQLite, a wrapper that fails on demand), a scripted channel peer, and a
// logger whose lines are kept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/notify_store.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "support/capture_sink.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::notify {

// A store without channels that records nothing (renderer tests).
class NullStore final : public port::NotifyChannelStore {
 public:
  Status DeleteNotifyChannel(std::string_view) override { return Ok(); }
  Result<std::optional<core::notify::Channel>> GetNotifyChannel(std::string_view) override {
    return std::optional<core::notify::Channel>();
  }
  Result<std::vector<core::notify::Channel>> ListNotifyChannels() override {
    return std::vector<core::notify::Channel>();
  }
  Result<int64_t> PruneNotifyAttempts(Time) override { return int64_t{0}; }
  Result<int64_t> RecordNotifyAttempt(std::string_view, std::string_view, bool, bool, std::string_view,
                                      Time) override {
    return int64_t{0};
  }
  Status SaveNotifyChannel(const core::notify::Channel&) override { return Ok(); }
};

// Passes every call to `inner` unless told to fail it; counts the prunes and
// keeps their cut-offs.
class FaultyStore final : public port::NotifyChannelStore {
 public:
  explicit FaultyStore(port::NotifyChannelStore& inner) : inner_(inner) {}

  std::atomic<bool> fail_list{false};
  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_record{false};
  std::atomic<bool> fail_prune{false};
  std::atomic<bool> fail_save{false};
  std::atomic<bool> fail_delete{false};
  // Lists read so far; `after_list`, when set before the store is used, runs
  // after each read, before its result is returned (a test may hold the
  // reader there).
  std::atomic<int> lists{0};
  std::function<void()> after_list;

  std::vector<Time> Prunes() const {
    std::lock_guard lock(mu_);
    return prunes_;
  }
  // Whether `n` prunes were asked for within `bound`.
  bool WaitForPrunes(size_t n, base::Duration bound) const {
    std::unique_lock lock(mu_);
    return pruned_.wait_for(lock, bound.chrono(), [&] { return prunes_.size() >= n; });
  }

  Status DeleteNotifyChannel(std::string_view id) override {
    if (fail_delete) return Error("database is locked");
    return inner_.DeleteNotifyChannel(id);
  }
  Result<std::optional<core::notify::Channel>> GetNotifyChannel(std::string_view id) override {
    if (fail_get) return Error("database is locked");
    return inner_.GetNotifyChannel(id);
  }
  Result<std::vector<core::notify::Channel>> ListNotifyChannels() override {
    if (fail_list) return Error("database is locked");
    auto list = inner_.ListNotifyChannels();
    ++lists;
    if (after_list) after_list();
    return list;
  }
  Result<int64_t> PruneNotifyAttempts(Time cutoff) override {
    auto result = fail_prune ? Result<int64_t>(Error("database is locked")) : inner_.PruneNotifyAttempts(cutoff);
    {
      std::lock_guard lock(mu_);
      prunes_.push_back(cutoff);
    }
    pruned_.notify_all();
    return result;
  }
  Result<int64_t> RecordNotifyAttempt(std::string_view channel_id, std::string_view event_id, bool delivered,
                                      bool permanent, std::string_view reason, Time at) override {
    if (fail_record) return Error("database is locked");
    return inner_.RecordNotifyAttempt(channel_id, event_id, delivered, permanent, reason, at);
  }
  Status SaveNotifyChannel(const core::notify::Channel& c) override {
    if (fail_save) return Error("database is locked");
    return inner_.SaveNotifyChannel(c);
  }

 private:
  port::NotifyChannelStore& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable pruned_;  // with mu_: a prune was asked for
  std::vector<Time> prunes_;                // guarded by mu_
};

inline std::shared_ptr<SecretBox> TestBox(uint8_t fill = 0x42) {
  auto box = SecretBox::FromKey(Bytes(32, fill));
  KOVRIN_CHECK(box.ok());
  return std::make_shared<SecretBox>(*box);
}

// One attempt row as stored.
struct AttemptRow {
  std::string channel_id;
  std::string event_id;
  bool ok = false;
  std::string reason;
  std::string at;
};

inline std::vector<AttemptRow> Attempts(dbx::DB& db) {
  auto rows = db.Query("SELECT channel_id, event_id, ok, reason, at FROM notify_attempts ORDER BY at, event_id");
  KOVRIN_CHECK(rows.ok());
  std::vector<AttemptRow> out;
  for (const auto& r : *rows) {
    AttemptRow a;
    int64_t ok = 0;
    KOVRIN_CHECK(r.Scan(a.channel_id, a.event_id, ok, a.reason, a.at).ok());
    a.ok = ok != 0;
    out.push_back(std::move(a));
  }
  return out;
}

// A database file and a channel store on it, sealed with TestBox().
struct SQLiteStore {
  testing::TempDir dir;
  std::unique_ptr<dbx::DB> db;
  std::unique_ptr<repo::NotifyStore> store;

  SQLiteStore() {
    auto d = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("notify.db")), {});
    KOVRIN_CHECK(d.ok());
    db = std::move(*d);
    auto s = repo::NewNotifyStore(*db, TestBox());
    KOVRIN_CHECK(s.ok());
    store = std::move(*s);
  }
};

// A channel peer answering by path: each path has a script of answers, used
// in turn, the last one repeated; unscripted paths answer 200 "ok".
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::optional<testing::FakeTlsConfig> tls = std::nullopt)
      : server_([this](const testing::HttpRequest& r) { return Answer(r); }, std::move(tls)) {}

  void Script(const std::string& path, std::vector<testing::HttpResponse> answers) {
    std::lock_guard lock(mu_);
    scripts_[path] = {std::deque<testing::HttpResponse>(answers.begin(), answers.end())};
  }
  std::string URL(std::string_view path = "") const { return StrCat(server_.URL(), path); }
  uint16_t port() const { return server_.port(); }
  std::vector<testing::HttpRequest> Requests() const { return server_.Requests(); }
  size_t RequestCount() const { return server_.RequestCount(); }
  size_t ConnectionCount() const { return server_.ConnectionCount(); }
  std::vector<testing::HttpRequest> RequestsTo(std::string_view path) const {
    std::vector<testing::HttpRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Path() == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testing::HttpResponse Answer(const testing::HttpRequest& r) {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(r.Path());
    if (it == scripts_.end() || it->second.empty()) return testing::HttpResponse{.body = "ok"};
    testing::HttpResponse a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }

  std::mutex mu_;
  std::map<std::string, std::deque<testing::HttpResponse>> scripts_;  // guarded by mu_
  testing::FakeHttpServer server_;  // last: stops before the scripts go
};

// A logger at debug level whose JSON lines land in `sink`.
inline logging::Logger CapturingLogger(const std::shared_ptr<testing::CaptureSink>& sink) {
  return logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
}

inline core::notify::Channel NewChannel(std::string id, std::string kind, core::notify::ChannelConfig config,
                                        bool enabled = true) {
  core::notify::Channel c;
  c.ID = std::move(id);
  c.Kind = std::move(kind);
  c.Name = c.ID + " name";
  c.Enabled = enabled;
  c.Config = std::move(config);
  c.Health = "unknown";
  c.CreatedAt = Time::FromUnix(1767225600);
  c.UpdatedAt = c.CreatedAt;
  return c;
}

}  // namespace kovrin::adapter::notify
