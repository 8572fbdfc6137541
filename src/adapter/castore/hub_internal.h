// The hub's connection record, shared by its two source files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapter/castore/hub.h"
#include "adapter/castore/mailbox.h"
#include "adapter/httpapi/websocket.h"
#include "base/rw_mutex.h"
#include "protocol/messages.h"

namespace kovrin::adapter::castore {

using protocol::CASignResponse;
using protocol::IdentityCertValidateResponse;

inline constexpr std::string_view kDisconnected = "CA disconnected";

// One registered CA session.
class Hub::Connection {
 public:
  Connection(httpapi::WebSocketConn& ws, std::set<std::string> caps, std::string ca_id, std::string fingerprint,
             std::string ssh_key_b64, std::string ssh_key_type, Time connected_at, logging::Logger log)
      : capabilities(std::move(caps)),
        ca_id(std::move(ca_id)),
        fingerprint(std::move(fingerprint)),
        ssh_public_key_b64(std::move(ssh_key_b64)),
        ssh_key_type(std::move(ssh_key_type)),
        connected_at(connected_at),
        log(std::move(log)),
        ws_(&ws) {}

  // Queues one message. The connection queues each frame whole, so
  // concurrent writers never interleave; the lock only keeps the connection
  // alive while it is used. Fails once the connection is closed; a write that
  // fails later ends the connection, and with it every request waiting on it
  // (they fail over as from a dropped CA).
  Status Write(std::string frame) {
    std::shared_lock lock(life_mu_);
    if (ws_ == nullptr) return Error::Of(base::ErrorKind::kUnavailable, "websocket: use of closed connection");
    return ws_->SendText(std::move(frame));
  }

  // Drops the network connection without a close frame; the session then
  // ends by itself. Never waits for it.
  void CloseNetwork() {
    closed_by_hub.store(true);
    std::shared_lock lock(life_mu_);
    if (ws_ != nullptr) ws_->Close();
  }

  // At the end of the session, after the connection was closed: later
  // writes fail, and writes in progress (failing now) are waited for, so
  // nothing touches the connection once the session has returned.
  void Detach() {
    std::unique_lock lock(life_mu_);
    ws_ = nullptr;
  }

  // Puts "CA disconnected" into the mailbox of every request still waiting;
  // each waiter removes its own entry.
  void ReleaseWaiters() {
    std::lock_guard lock(pending_mu);
    CASignResponse gone;
    gone.Error = std::string(kDisconnected);
    for (auto& [id, box] : pending) box->Put(gone);
    IdentityCertValidateResponse cert_gone;
    cert_gone.Reason = std::string(kDisconnected);
    for (auto& [id, box] : pending_cert) box->Put(cert_gone);
  }

  bool Has(std::string_view capability) const { return capabilities.find(std::string(capability)) != capabilities.end(); }

  const std::set<std::string> capabilities;
  const std::string ca_id;
  const std::string fingerprint;
  const std::string ssh_public_key_b64;
  const std::string ssh_key_type;
  const Time connected_at;
  const logging::Logger log;  // the session's, with "ca_id"
  std::atomic<bool> closed_by_hub{false};

  // Requests sent on this connection that wait for their answer, by request
  // id. Held only for the map updates and the puts at the session's end.
  std::mutex pending_mu;
  std::unordered_map<std::string, std::shared_ptr<Mailbox<CASignResponse>>> pending;
  std::unordered_map<std::string, std::shared_ptr<Mailbox<IdentityCertValidateResponse>>> pending_cert;

 private:
  base::RWMutex life_mu_;  // shared by users of ws_, exclusive by Detach
  httpapi::WebSocketConn* ws_;  // guarded by life_mu_; nullptr once the session has ended
};

// The "ca_sign_request" frame of `request`.
std::string SignFrame(const protocol::CASignRequest& request);

}  // namespace kovrin::adapter::castore
