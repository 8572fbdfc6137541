// The CA hub: the gateway's end of the WebSocket link to the CA services.
//
// A CA service opens "GET /v1/ca/ws", is admitted by its token (or a verified
// TLS client certificate), introduces itself with "ca_hello" and then answers
// the signing requests and identity-certificate checks the hub sends it. The
// hub keeps one registered connection per CA id; a newer session of the same
// id replaces the older one.
//
// Threads: each CA session runs on the HTTP server's worker for its request,
// for as long as the connection lives (a handful of CAs, a handful of
// workers); it is the only reader of its connection. Answers are decoded and
// handed to their waiters on the connection's I/O thread (short, never
// blocking), while the session's worker waits for the end. Callers of SignCert and
// ValidateIdentityCert block on their own threads (the engine's signing
// tasks, API handlers), never on an I/O thread; a signing request starts no
// thread, an identity check with several capable CAs one per CA.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/httpapi/message.h"
#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/ca_link.h"
#include "port/ca_signer.h"
#include "protocol/messages.h"

namespace kovrin::adapter::httpapi {
class WebSocketConn;
}

namespace kovrin::adapter::castore {

inline constexpr std::string_view kCapIdentityCertValidate = "identity_cert_validate";

struct HubOptions {
  // The shared CA token; "" admits no CA by token.
  std::string token;
  // When set, a CA must present a TLS client certificate (which the TLS
  // layer has verified against the client CAs it trusts).
  bool require_client_cert = false;
  // The hub adds "component" = "ca_ws".
  logging::Logger logger = logging::Default();
  // Registration times and the spacing of logged token refusals; must outlive
  // the hub.
  const base::Clock* clock = &base::SystemClock();
  base::Duration hello_timeout = base::Duration::Seconds(10);
  // How long a signing request waits for its CA's answer. It also sets the
  // keep-alive of registered sessions (KeepAliveTimeout): a CA may work on
  // one signature for this long and read nothing meanwhile (a
  // single-threaded CA answers pings only between requests), so only a CA
  // silent for longer than that is taken for gone.
  base::Duration sign_timeout = base::Duration::Seconds(30);
  base::Duration cert_timeout = base::Duration::Seconds(5);
  // A longer message from a CA ends its session.
  size_t max_message_bytes = 1 << 20;
};

// The keep-alive of registered sessions for a sign time-out: one and a half
// times it (45 s for 30 s). A CA from which nothing has come, not even a
// pong, for that long is dropped, and its waiting requests are released with
// "CA disconnected"; one silent for less is never dropped.
constexpr base::Duration KeepAliveTimeout(base::Duration sign_timeout) {
  return base::Duration::Nanoseconds(sign_timeout.Nanoseconds() / 2 * 3);
}

using RootCertsCallback = std::function<void(std::vector<Bytes> root_certs)>;
using CASightingCallback = std::function<void(std::string version)>;
using CAReadyCallback = std::function<void()>;

class Hub final : public port::CASigner, public port::CALink {
 public:
  explicit Hub(HubOptions options);
  // Closes, then waits for the callback and identity-check tasks it started.
  // The HTTP server that routes to Handler() must have ended its sessions
  // first (its Shutdown does).
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Callbacks, each run for every registered CA. Root certificates (decoded,
  // in the hello's order, only when there is at least one) and CA-ready each
  // run on a thread of their own; the sighting callback runs on the session
  // with the hello's "version" before the hello is checked further. Safe to
  // set at any time; an empty function removes the callback.
  void SetOnRootCerts(RootCertsCallback cb);
  void SetOnCASighting(CASightingCallback cb);
  void SetOnCAReady(CAReadyCallback cb);

  // The handler of "GET /v1/ca/ws": admission, upgrade, one CA session.
  httpapi::Handler Handler();

  // port::CASigner
  Status Close() override;
  bool IsConnected() const override;
  port::SignCertResult SignCert(const protocol::CASignRequest& request) override;
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
      protocol::IdentityCertValidateRequest& request) override;

  // port::CALink
  port::CAStatusView CAStatus() const override;
  std::string Token() const override { return opts_.token; }

  class Connection;
  struct Mailboxes;

 private:
  httpapi::Response Admit(httpapi::Request& req);
  void Serve(httpapi::WebSocketConn& ws, const logging::Logger& log);
  void ReadLoop(Connection& c, httpapi::WebSocketConn& ws);
  // One message from the CA; false when it ends the session (not a JSON
  // object).
  bool Dispatch(Connection& c, const std::string& text);
  void LogAuthFailure(const std::string& remote);
  // The registered connections in CA id order, taken under the read lock.
  std::vector<std::shared_ptr<Connection>> SnapshotConns() const;

  struct SignAttempt;
  SignAttempt SignOn(Connection& c, const protocol::CASignRequest& request, const std::string& frame);
  Result<protocol::IdentityCertValidateResponse> ValidateCertOn(Connection& c, const std::string& request_id,
                                                                const std::string& frame);

  // Runs `task` on a thread of its own; ~Hub waits for every such thread.
  void Spawn(std::function<void()> task);

  const HubOptions opts_;
  const logging::Logger log_;  // component=ca_ws

  mutable base::RWMutex mu_;  // over conns_; never held while writing to a network or taking another lock
  std::map<std::string, std::shared_ptr<Connection>> conns_;  // guarded by mu_; by CA id
  bool closed_ = false;  // guarded by mu_: after Close nothing registers
  std::atomic<bool> closing_{false};  // Close has begun: upgrades are refused
  std::atomic<uint64_t> rr_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> cert_cap_seen_{false};

  std::mutex callbacks_mu_;  // over the three callbacks; never held while one runs
  RootCertsCallback on_root_certs_;
  CASightingCallback on_ca_sighting_;
  CAReadyCallback on_ca_ready_;

  std::mutex auth_fail_mu_;  // over the next two, held for the whole of LogAuthFailure
  std::optional<base::Time> auth_fail_last_;
  int64_t auth_fail_suppressed_ = 0;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_; finished ones are joined at the next Spawn
};

// A hub with `token` and the client-certificate requirement, logging through
// the process's default logger, with the standard time-outs.
std::unique_ptr<Hub> NewHub(std::string token, bool require_client_cert);

}  // namespace kovrin::adapter::castore
