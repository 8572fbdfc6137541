#include "adapter/state/nonce_guard.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "logging/logging.h"
#include "redis/client.h"

namespace kovrin::adapter::state {
namespace {

class SessionNonceGuard final : public port::NonceGuard {
 public:
  explicit SessionNonceGuard(port::WebSessions* sessions) : sessions_(sessions) {}
  Result<bool> Use(std::string_view key_id, std::string_view nonce, int64_t, Duration window) override {
    // Without a store nothing can tell a replay from a first use.
    if (sessions_ == nullptr) return false;
    return sessions_->UseNonce(StrCat("native:", key_id, ":", nonce), window);
  }
  bool MayBlock() const override { return false; }

 private:
  port::WebSessions* sessions_;
};

class RedisNonceGuard final : public port::NonceGuard {
 public:
  RedisNonceGuard(redis::Client& client, std::string prefix) : client_(client), prefix_(std::move(prefix)) {}
  Result<bool> Use(std::string_view key_id, std::string_view nonce, int64_t signed_at, Duration window) override {
    std::string pair;
    pair.reserve(key_id.size() + 1 + nonce.size());
    pair.append(key_id).push_back('\0');
    pair.append(nonce);
    const std::string key = StrCat(prefix_, ":nonce:", crypto::Sha256Hex(base::AsBytes(pair)));
    const int64_t ms = window.Nanoseconds() / 1000000;
    auto r = client_.Do({"SET", key, "1", "NX", "PX", std::to_string(ms)});
    if (!r) return r.error().Wrap("replay check");
    if (r->IsNil()) return false;  // held by an earlier use
    if (!r->IsStatus() || r->str() != "OK") return Error("replay check: unexpected reply");
    // Asked after the SET: a connection to a server that lost its memory
    // reports the loss before it serves a command.
    return !ForgottenUse(signed_at, window);
  }

 private:
  // Whether a request signed at `signed_at` may have been used on a server
  // that has since lost its memory.
  bool ForgottenUse(int64_t signed_at, Duration window) {
    const std::optional<Time> lost = client_.MemoryLostAt();
    if (!lost) return false;
    const Time now = Time::Now();
    if (!now.Before(lost->Add(window))) return false;
    {
      std::lock_guard lock(mu_);
      if (!told_ || !told_->Equal(*lost)) {
        told_ = *lost;
        logging::Default().Warn("nonce_guard_memory_lost",
                                {{"component", "sig"},
                                 {"lost_at", lost->UTC().RFC3339Nano()},
                                 {"note", "requests signed before then are refused as replays for the nonce lifetime"}});
      }
    }
    // Whole seconds are signed: one signed in the second of the loss may
    // have come before it.
    return signed_at <= lost->Unix();
  }

  redis::Client& client_;
  std::string prefix_;
  std::mutex mu_;
  std::optional<Time> told_;  // guarded by mu_: the loss last logged
};

}  // namespace

std::unique_ptr<port::NonceGuard> NewSessionNonceGuard(port::WebSessions* sessions) {
  return std::make_unique<SessionNonceGuard>(sessions);
}

std::unique_ptr<port::NonceGuard> NewRedisNonceGuard(redis::Client& client, std::string prefix) {
  return std::make_unique<RedisNonceGuard>(client, std::move(prefix));
}

}  // namespace kovrin::adapter::state
