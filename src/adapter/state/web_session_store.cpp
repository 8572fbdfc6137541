/*
 * Keeps browser logins, sessions, admin actions and used nonces in memory and moves them through
 * their stages. A login starts pending; FinalizeLogin marks it approved and stores the session
 * that later requests look up by token. An action goes to approving in BeginApprove and to done or
 * failed in CompleteAction. Check and change happen under one hold of the mutex, so two racing
 * callers cannot both finalize a login or claim an action. These steps judge expiry themselves and
 * do not depend on the janitor, whose sweeps free memory.
 */
#include "adapter/state/web_session_store.h"

#include <utility>

#include "base/bytes.h"
#include "crypto/digest.h"

namespace kovrin::adapter::state {

using core::websession::PendingAction;
using core::websession::PendingLogin;

namespace {

constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusApproved = "approved";
constexpr std::string_view kStatusApproving = "approving";
constexpr std::string_view kStatusDone = "done";
constexpr std::string_view kStatusFailed = "failed";

template <class M>
void Erase(M& map, std::string_view key) {
  auto it = map.find(key);
  if (it != map.end()) map.erase(it);
}

}  // namespace

WebSessionStore::WebSessionStore(const Clock& clock, WebSessionStoreOptions options)
    : clock_(clock), options_(std::move(options)) {}

WebSessionStore::~WebSessionStore() { Close(); }

void WebSessionStore::CreateLogin(PendingLogin login) {
  std::lock_guard lock(mu_);
  // The key is copied out first because the whole record is moved into the map. A login already
  // held under this id is replaced.
  std::string id = login.LoginID;
  logins_.insert_or_assign(std::move(id), std::move(login));
}

std::optional<PendingLogin> WebSessionStore::LoginSnapshot(std::string_view login_id) const {
  std::lock_guard lock(mu_);
  auto it = logins_.find(login_id);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

// A login can be finalized once: the status changes here, so a repeat with the right nonce gets
// false. The session is stored under the same lock, so whoever reads approved can also find the
// session by its token.
bool WebSessionStore::FinalizeLogin(std::string_view login_id, std::string_view nonce,
                                    core::websession::Session session) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  auto it = logins_.find(login_id);
  if (it == logins_.end()) return false;
  PendingLogin& login = it->second;
  // Expiry is inclusive: a call at the very instant of ExpiresAt still succeeds.
  // The nonce is what proves the approving phone saw this login: compared in
  // constant time.
  if (login.Status != kStatusPending || !crypto::ConstantTimeEqual(login.Nonce, nonce) || now.After(login.ExpiresAt)) {
    return false;
  }
  login.Status = std::string(kStatusApproved);
  login.SessionToken = session.Token;
  login.SessionID = session.SessionID;
  login.Role = session.Role;
  login.SignerID = session.SignerID;
  std::string token = session.Token;
  sessions_.insert_or_assign(std::move(token), std::move(session));
  return true;
}

// Not const, because an expired session is dropped on lookup instead of waiting for the sweep. At
// exactly ExpiresAt it is still returned.
std::optional<core::websession::Session> WebSessionStore::Session(std::string_view token) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (now.After(it->second.ExpiresAt)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void WebSessionStore::DeleteSession(std::string_view token) {
  std::lock_guard lock(mu_);
  Erase(sessions_, token);
}

// True means the key was free and is now taken. With a 60-second window, a use at second 100
// stores 160; a try at 159 gets false and does not lengthen the window; one at 160 gets true and
// stores 220.
bool WebSessionStore::UseNonce(std::string_view key, Duration window) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  auto it = nonces_.find(key);
  if (it != nonces_.end()) {
    if (now.Before(it->second)) return false;
    it->second = now.Add(window);
    return true;
  }
  nonces_.emplace(std::string(key), now.Add(window));
  return true;
}

void WebSessionStore::CreateAction(PendingAction action) {
  std::lock_guard lock(mu_);
  std::string id = action.ActionID;
  actions_.insert_or_assign(std::move(id), std::move(action));
}

std::optional<PendingAction> WebSessionStore::ActionSnapshot(std::string_view action_id) const {
  std::lock_guard lock(mu_);
  auto it = actions_.find(action_id);
  if (it == actions_.end()) return std::nullopt;
  return it->second;
}

bool WebSessionStore::CreateLoginBelow(PendingLogin login, size_t limit) {
  std::lock_guard lock(mu_);
  // The loop refuses only after counting a login, so with none held a limit of 0 would let one in.
  if (limit == 0) return false;
  const Time now = clock_.Now();
  size_t n = 0;
  for (const auto& [id, held] : logins_) {
    // With a limit of 3, two live pending logins leave n at 2 and the new one goes in; a third
    // makes n 3 and refuses. The increment stands last so that approved and expired logins are not
    // counted.
    if (held.Status == kStatusPending && !now.After(held.ExpiresAt) && ++n >= limit) return false;
  }
  std::string id = login.LoginID;
  logins_.insert_or_assign(std::move(id), std::move(login));
  return true;
}

std::vector<PendingAction> WebSessionStore::PendingActionsForSigner(std::string_view signer_id) const {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  std::vector<PendingAction> out;
  for (const auto& [id, action] : actions_) {
    if (action.SignerID == signer_id && action.Status == kStatusPending && now.Before(action.ExpiresAt)) {
      out.push_back(action);
    }
  }
  return out;
}

std::optional<PendingAction> WebSessionStore::BeginApprove(std::string_view action_id, std::string_view nonce) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  auto it = actions_.find(action_id);
  if (it == actions_.end()) return std::nullopt;
  PendingAction& action = it->second;
  if (action.Status != kStatusPending || !crypto::ConstantTimeEqual(action.Nonce, nonce) ||
      now.After(action.ExpiresAt)) {
    return std::nullopt;
  }
  // Leaving pending is the claim: a second approval fails the status check above. The returned
  // copy already says approving.
  action.Status = std::string(kStatusApproving);
  return action;
}

void WebSessionStore::CompleteAction(std::string_view action_id, std::map<std::string, json::Value> result,
                                     std::string_view error_text) {
  std::lock_guard lock(mu_);
  auto it = actions_.find(action_id);
  if (it == actions_.end()) return;
  PendingAction& action = it->second;
  // A non-empty error text decides for failed, and the result passed with it is dropped.
  if (!error_text.empty()) {
    action.Status = std::string(kStatusFailed);
    action.Err = std::string(error_text);
    return;
  }
  action.Status = std::string(kStatusDone);
  action.Result = std::move(result);
}

void WebSessionStore::Sweep() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  // A login that expired at 12:00:00 goes with the first sweep after 12:02:00; until then
  // LoginSnapshot still finds it.
  std::erase_if(logins_, [&](const auto& e) { return now.After(e.second.ExpiresAt.Add(kWebSessionGrace)); });
  std::erase_if(sessions_, [&](const auto& e) { return now.After(e.second.ExpiresAt); });
  std::erase_if(nonces_, [&](const auto& e) { return now.After(e.second); });
  std::erase_if(actions_, [&](const auto& e) { return now.After(e.second.ExpiresAt.Add(kWebSessionGrace)); });
}

void WebSessionStore::StartJanitor() {
  // Once per store, and never after Close.
  (void)janitor_.Start([this](std::stop_token stop) { RunJanitor(std::move(stop)); });
}

void WebSessionStore::RunJanitor(std::stop_token stop) {
  std::mutex wait_mu;
  std::unique_lock wait_lock(wait_mu);
  while (!stop.stop_requested()) {
    // Returns early only when a stop is requested.
    janitor_wake_.wait_for(wait_lock, stop, options_.janitor_period.chrono(), [] { return false; });
    if (stop.stop_requested()) return;
    Sweep();
    // Sweep has released mu_ by now, so the callback can read the store.
    if (options_.after_sweep) options_.after_sweep();
  }
}

// Every caller returns only once the janitor has ended.
void WebSessionStore::Close() { janitor_.Stop(); }

}  // namespace kovrin::adapter::state
