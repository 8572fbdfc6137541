// The browser session store: logins, console sessions, pending admin actions
// and used nonces, in the memory of one gateway.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/background_task.h"
#include "base/time.h"
#include "port/web_sessions.h"

namespace kovrin::adapter::state {

// How long an approved login or a finished action stays readable after its
// expiry, at the least.
inline constexpr Duration kWebSessionGrace = Duration::Minutes(2);
inline constexpr Duration kWebSessionJanitorPeriod = Duration::Seconds(30);

struct WebSessionStoreOptions {
  Duration janitor_period = kWebSessionJanitorPeriod;
  // Runs on the janitor's thread after each of its sweeps, outside the lock
  // (tests wait on it). It must not call StartJanitor or Close.
  std::function<void()> after_sweep;
};

// port::WebSessions with four maps under one mutex. The janitor, once
// started, sweeps every `janitor_period`: logins and actions whose ExpiresAt
// plus kWebSessionGrace is before now (whatever their status), sessions and
// nonces past their expiry. The destructor closes the store.
class WebSessionStore final : public port::WebSessions {
 public:
  // `clock` must outlive the store.
  explicit WebSessionStore(const Clock& clock = base::SystemClock(), WebSessionStoreOptions options = {});
  ~WebSessionStore() override;
  WebSessionStore(const WebSessionStore&) = delete;
  WebSessionStore& operator=(const WebSessionStore&) = delete;

  std::optional<core::websession::PendingAction> ActionSnapshot(std::string_view action_id) const override;
  std::optional<core::websession::PendingAction> BeginApprove(std::string_view action_id,
                                                             std::string_view nonce) override;
  void Close() override;
  void CompleteAction(std::string_view action_id, std::map<std::string, json::Value> result,
                      std::string_view error_text) override;
  void CreateAction(core::websession::PendingAction action) override;
  void CreateLogin(core::websession::PendingLogin login) override;
  void DeleteSession(std::string_view token) override;
  bool FinalizeLogin(std::string_view login_id, std::string_view nonce,
                     core::websession::Session session) override;
  std::optional<core::websession::PendingLogin> LoginSnapshot(std::string_view login_id) const override;
  bool CreateLoginBelow(core::websession::PendingLogin login, size_t limit) override;
  std::vector<core::websession::PendingAction> PendingActionsForSigner(std::string_view signer_id) const override;
  std::optional<core::websession::Session> Session(std::string_view token) override;
  void StartJanitor() override;
  bool UseNonce(std::string_view key, Duration window) override;

  // One sweep as the janitor makes it, at the clock's current time.
  void Sweep();

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  void RunJanitor(std::stop_token stop);

  const Clock& clock_;
  const WebSessionStoreOptions options_;

  mutable std::mutex mu_;
  Map<core::websession::PendingLogin> logins_;  // guarded by mu_; by LoginID
  Map<core::websession::Session> sessions_;  // guarded by mu_; by Token
  Map<core::websession::PendingAction> actions_;  // guarded by mu_; by ActionID
  Map<Time> nonces_;  // guarded by mu_; key -> instant until which it counts as used

  std::condition_variable_any janitor_wake_;  // woken only by the janitor's stop request
  base::BackgroundTask janitor_;  // last: stopped and joined before the fields above go
};

}  // namespace kovrin::adapter::state
