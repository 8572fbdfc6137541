// The short-lived state of the browser console and of signed admin actions,
// held in the memory of one gateway: logins waiting for a phone, console
// sessions, actions waiting for a phone's signature, and the nonces signed
// requests have used.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "core/websession/records.h"
#include "json/reader.h"

namespace kovrin::port {

// Thread-safe: one mutex serialises every operation, and each reads the
// clock under it. Records go in by value and come out as copies; a copy is
// never written back, every change goes through an operation here. Nothing
// fails and nothing is logged. Nonce keys of different callers are kept apart
// by a prefix of each caller's own.
class WebSessions {
 public:
  virtual ~WebSessions() = default;

  // A copy of the action, whatever its status or expiry, or nullopt.
  [[nodiscard]] virtual std::optional<core::websession::PendingAction> ActionSnapshot(
      std::string_view action_id) const = 0;
  // Claims an action for execution: when it exists, is "pending", its Nonce
  // equals `nonce` exactly and now is not after its ExpiresAt, its status
  // becomes "approving" and a copy showing that is returned. Otherwise
  // nullopt and nothing changes. Only one caller wins an action.
  [[nodiscard]] virtual std::optional<core::websession::PendingAction> BeginApprove(std::string_view action_id,
                                                                                   std::string_view nonce) = 0;
  // Ends the janitor and returns once it has stopped; a second call does
  // nothing. Every other operation keeps working afterwards (nothing is swept
  // any more).
  virtual void Close() = 0;
  // Records an outcome, whatever the status: a non-empty `error_text` makes
  // the action "failed" with Err set (Result stays); otherwise "done" with
  // `result` (Err stays). Unknown ids are ignored.
  virtual void CompleteAction(std::string_view action_id, std::map<std::string, json::Value> result,
                              std::string_view error_text) = 0;
  // Stores the action under its ActionID, replacing any with that id.
  virtual void CreateAction(core::websession::PendingAction action) = 0;
  // Stores the login under its LoginID, replacing any with that id.
  virtual void CreateLogin(core::websession::PendingLogin login) = 0;
  // Removes the session under `token`; silent when there is none.
  virtual void DeleteSession(std::string_view token) = 0;
  // Approves the login and registers the session: when the login exists, is
  // "pending", its Nonce equals `nonce` exactly and now is not after its
  // ExpiresAt, the login becomes "approved" with the session's Token,
  // SessionID, Role and SignerID copied in, the session is stored under its
  // Token (replacing any), and the result is true. Otherwise false and
  // nothing changes; so one login opens at most one session.
  virtual bool FinalizeLogin(std::string_view login_id, std::string_view nonce,
                             core::websession::Session session) = 0;
  // A copy of the login, whatever its status or expiry, or nullopt.
  [[nodiscard]] virtual std::optional<core::websession::PendingLogin> LoginSnapshot(
      std::string_view login_id) const = 0;
  // Stores the login as CreateLogin does unless `limit` or more logins are
  // "pending" with an ExpiresAt not before now; the count and the store are
  // one step. False, and nothing stored, at the limit.
  [[nodiscard]] virtual bool CreateLoginBelow(core::websession::PendingLogin login, size_t limit) = 0;
  // Copies of the signer's actions (SignerID equal exactly) that are
  // "pending" and whose ExpiresAt is still after now, in no fixed order.
  [[nodiscard]] virtual std::vector<core::websession::PendingAction> PendingActionsForSigner(
      std::string_view signer_id) const = 0;
  // A copy of the session while now is not after its ExpiresAt; an expired
  // session is removed and nullopt returned. Expiry is never extended.
  [[nodiscard]] virtual std::optional<core::websession::Session> Session(std::string_view token) = 0;
  // Starts the janitor, which sweeps what has run out at a fixed period. Once
  // per store: later calls, and calls after Close, do nothing.
  virtual void StartJanitor() = 0;
  // True on the first use of `key` within its window: the key is then held
  // until now + `window`. False (a replay, nothing changes) while an earlier
  // use still holds it.
  [[nodiscard]] virtual bool UseNonce(std::string_view key, Duration window) = 0;
};

}  // namespace kovrin::port
