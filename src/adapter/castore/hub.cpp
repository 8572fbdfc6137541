/*
 * Admits CA services over WebSocket, keeps one live connection per CA id and hands the answers
 * read from each to the callers waiting for them. Admit checks the certificate, the token and
 * whether the hub is closing; the upgraded connection then runs Serve, which reads the hello,
 * acknowledges it, registers the connection and stays in ReadLoop until the link ends. Dispatch
 * matches an answer to its waiter by request id through the connection's pending maps. The
 * registry conns_, closed_ and connected_ change together under mu_, so that Close and a
 * registering session cannot miss each other.
 */
#include "adapter/castore/hub.h"

#include <condition_variable>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "adapter/castore/hub_internal.h"
#include "adapter/castore/mailbox.h"
#include "adapter/httpapi/websocket.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::castore {

using base::StrCat;
using protocol::CASignResponse;
using protocol::IdentityCertValidateResponse;

namespace {

// The text member `key` of a hello, "" when absent or not a text.
std::string TextMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The non-empty texts of the list member `key`, in order; none when it is not
// a list.
std::vector<std::string> TextList(const json::Value& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A received value as it came, for a log line: texts as themselves, anything
// else (null when absent) in its JSON form.
std::string AsReceived(const json::Value* v) {
  if (v == nullptr) return "null";
  if (v->is_string()) return v->get<std::string>();
  json::Writer w;
  json::WriteValue(w, *v);
  return w.Take();
}

// Builds an OpenSSH public key line: key "AAAA" of type "p256" from CA "ca1" gives
// "ecdsa-sha2-nistp256 AAAA ca@ca1". A type other than the three P-256 spellings, an empty one
// included, is labelled ssh-ed25519. Without a key there is no line.
std::string AuthorizedLine(const std::string& key_b64, const std::string& key_type, const std::string& ca_id) {
  if (key_b64.empty()) return {};
  const bool p256 = key_type == "p256" || key_type == "nistp256" || key_type == "ecdsa-p256";
  return StrCat(p256 ? "ecdsa-sha2-nistp256" : "ssh-ed25519", " ", key_b64, " ca@", ca_id);
}

// A byte list member: standard base64 texts, null when empty.
void FieldBytesList(json::Writer& w, std::string_view key, const std::vector<Bytes>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& b : list) w.Bytes(b);
  w.EndArray();
}

}  // namespace

// The frame of a signing request: exactly these 13 members in byte order of
// their names. The public key travels as lower-case hex here, and the
// gateway's signature over the record is not sent on this link.
std::string SignFrame(const protocol::CASignRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("approval_chain");
  // An empty chain is sent as null, not as [], the same form cert_pool takes below.
  if (r.ApprovalChain.empty()) {
    w.Null();
  } else {
    w.WriteArray(r.ApprovalChain);
  }
  FieldBytesList(w, "cert_pool", r.CertPool);
  w.Field("device_cert", r.DeviceCert);
  w.Field("device_signature", r.DeviceSignature);
  w.Field("principal", r.Principal);
  w.Field("public_key", base::HexEncode(r.PublicKey));
  w.Field("request_id", r.RequestID);
  w.Field("rule_bytes", r.RuleBytes);
  w.Field("rule_cert", r.RuleCert);
  w.Field("rule_signature", r.RuleSignature);
  w.Field("target_host", r.TargetHost);
  w.Field("type", protocol::kCASignRequest);
  w.Field("valid_seconds", r.ValidSeconds);
  w.EndObject();
  return w.Take();
}

// log_ is built from opts_.logger, not from `options`, which has been moved from by then; this
// relies on opts_ being declared before log_.
Hub::Hub(HubOptions options) : opts_(std::move(options)), log_(opts_.logger.With({{"component", "ca_ws"}})) {}

// Close comes first because it releases the waiting requests, so a task blocked on a CA's answer
// can finish and be joined. The list is swapped out and joined without tasks_mu_. The joins cannot
// be left out: destroying a joinable std::thread ends the process.
Hub::~Hub() {
  (void)Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::unique_ptr<Hub> NewHub(std::string token, bool require_client_cert) {
  HubOptions o;
  o.token = std::move(token);
  o.require_client_cert = require_client_cert;
  return std::make_unique<Hub>(std::move(o));
}

// A session that copied the previous callback just before the change may still run it after this
// returns. The same holds for the two setters below.
void Hub::SetOnRootCerts(RootCertsCallback cb) {
  std::lock_guard lock(callbacks_mu_);
  on_root_certs_ = std::move(cb);
}

void Hub::SetOnCASighting(CASightingCallback cb) {
  std::lock_guard lock(callbacks_mu_);
  on_ca_sighting_ = std::move(cb);
}

void Hub::SetOnCAReady(CAReadyCallback cb) {
  std::lock_guard lock(callbacks_mu_);
  on_ca_ready_ = std::move(cb);
}

// Starts the task and clears away threads that are done, so the list does not grow with every
// reconnect: with A finished and B running, spawning C joins A and leaves B and C. A task must not
// let an exception out, since that would end the process.
void Hub::Spawn(std::function<void()> task) {
  // Shared by the thread and its list entry, so the flag outlives whichever of the two lets go of
  // it first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
  }
  // Joined after the lock is released. These threads have already set their flag and have only to
  // return, so the wait is short.
  for (auto& t : finished) t.thread.join();
}

httpapi::Handler Hub::Handler() {
  return [this](httpapi::Request& req) { return Admit(req); };
}

// With both checks configured a CA must pass both: the certificate is tested first, and the
// token's result then replaces the initial verdict. A verified certificate with a wrong token
// still gets 401.
httpapi::Response Hub::Admit(httpapi::Request& req) {
  std::string session_id = logging::TraceID(req.ctx);
  if (session_id.empty()) session_id = logging::NewTraceID();
  const logging::Logger log = log_.With({{"ws_session_id", session_id}, {"remote", req.remote_addr}});

  if (opts_.require_client_cert) {
    if (!req.tls || !req.tls_client_cn) {
      log.Warn("ca_ws_rejected", {{"reason", "mTLS required but no client cert presented"}});
      return httpapi::Response::Text(401, "client certificate required");
    }
    log.Info("ca_ws_mtls_verified", {{"cn", *req.tls_client_cn}});
  }

  // Without a token only a verified client certificate admits a CA; with
  // neither configured nobody is admitted.
  bool admitted = opts_.require_client_cert;
  if (!opts_.token.empty()) {
    const std::string& got = req.Header("X-CA-Token");
    // The contents are compared in constant time, so the time taken does not tell how much of a
    // guess matched.
    admitted = got.size() == opts_.token.size() && crypto::ConstantTimeEqual(got, opts_.token);
  }
  if (!admitted) {
    LogAuthFailure(req.remote_addr);
    return httpapi::Response::Text(401, "unauthorized");
  }

  // An early refusal only. A session admitted just before Close begins is caught by the closed_
  // check in Serve, which is made under mu_.
  if (closing_.load()) {
    log.Warn("ca_ws_rejected", {{"reason", "hub closed"}});
    return httpapi::Response::Text(503, "CA hub closed");
  }

  httpapi::WebSocketOptions ws_opts;
  ws_opts.max_message_bytes = opts_.max_message_bytes;
  ws_opts.idle_timeout = KeepAliveTimeout(opts_.sign_timeout);
  // The logger is captured by value, so the session does not depend on Admit's stack frame.
  httpapi::Response res =
      httpapi::UpgradeWebSocket(req, [this, log](httpapi::WebSocketConn& ws) { Serve(ws, log); }, ws_opts);
  if (!res.upgrade) log.Warn("ca_ws_upgrade_error", {{"error", base::TrimRightChar(res.body, '\n')}});
  return res;
}

// Runs one CA session from hello to disconnect. `ws` is borrowed for the length of this call,
// while the Connection can be held by other threads for longer; that is why it must be detached
// before returning.
void Hub::Serve(httpapi::WebSocketConn& ws, const logging::Logger& log) {
  auto reject = [&](std::vector<logging::Attr> attrs) {
    log.LogAttrs(logging::Level::kWarn, "ca_ws_rejected", attrs);
    ws.Close();
  };

  auto text = ws.ReadMessage(opts_.hello_timeout);
  std::optional<json::Value> hello;
  // Stays with the cause of whichever step failed: reading, parsing, or a value that is not an
  // object.
  std::string why;
  if (!text) {
    why = text.error().message();
  } else if (auto parsed = json::Parse(*text); !parsed) {
    why = parsed.error().message();
  } else if (!parsed->is_object()) {
    why = "ca_hello: not a JSON object";
  } else {
    hello = std::move(*parsed);
  }
  if (!hello) return reject({{"reason", "read hello failed"}, {"error", why}});

  auto type = hello->find("type");
  if (type == hello->end() || !type->is_string() || type->get_ref<const std::string&>() != "ca_hello") {
    return reject({{"reason", "expected ca_hello"}, {"got", AsReceived(type == hello->end() ? nullptr : &*type)}});
  }

  std::string ca_id = TextMember(*hello, "ca_id");
  std::string fingerprint = TextMember(*hello, "fingerprint");
  std::string ssh_key_b64 = TextMember(*hello, "ssh_public_key_b64");
  std::string ssh_key_type = TextMember(*hello, "ssh_key_type");
  std::string version = TextMember(*hello, "version");

  // A CA refused below is still sighted.
  if (!version.empty()) {
    // Copied under the lock and run outside it, so a callback may itself call a setter without
    // deadlock. It runs on this thread, and a slow one delays the acknowledgement.
    CASightingCallback sighted;
    {
      std::lock_guard lock(callbacks_mu_);
      sighted = on_ca_sighting_;
    }
    if (sighted) sighted(version);
  }

  if (ssh_key_b64.empty()) {
    log.Warn("ca_ws_rejected", {{"reason", "hello has no ssh_public_key_b64 (old CA build?)"}, {"ca_id", ca_id}});
    json::Writer w;
    w.BeginObject();
    w.Field("error", "CA must advertise ssh_public_key_b64; upgrade the CA app");
    w.Field("type", "error");
    w.EndObject();
    (void)ws.WriteText(w.Take(), base::Duration::Seconds(1));
    (void)ws.CloseWithFrame(1008, "ssh public key required", base::Duration::Seconds(1));
    ws.Close();
    return;
  }

  std::set<std::string> caps;
  for (auto& c : TextList(*hello, "capabilities")) caps.insert(std::move(c));
  // Set before registration and not cleared when the session ends, so it records that such a CA
  // has been seen, not that one is connected now.
  if (caps.count(std::string(kCapIdentityCertValidate)) != 0) cert_cap_seen_.store(true);

  std::vector<Bytes> roots;
  for (const auto& b64 : TextList(*hello, "root_certs")) {
    auto der = base::Base64Decode(b64);
    // A text that is not valid base64 is skipped without ending the session: three texts with a
    // bad second one give two roots, in their original order.
    if (der) roots.push_back(std::move(*der));
  }

  // Must precede registration: once the connection is in conns_, another thread may send a request
  // on it, which could then reach the CA ahead of the acknowledgement.
  if (Status st = ws.WriteText(R"({"type":"ca_hello_ack"})", base::Duration()); !st) {
    return reject({{"reason", "write ack failed"}, {"error", st.error().message()}, {"ca_id", ca_id}});
  }

  auto conn = std::make_shared<Connection>(ws, std::move(caps), ca_id, fingerprint, ssh_key_b64, ssh_key_type,
                                           opts_.clock->Now(), log.With({{"ca_id", ca_id}}));
  std::shared_ptr<Connection> replaced;
  size_t total = 0;
  bool refused = false;
  {
    // Testing closed_ and registering under one lock leaves two outcomes: Close finds this
    // connection in the map and drops it, or this session sees closed_ and refuses itself.
    std::unique_lock lock(mu_);
    if (closed_) {
      refused = true;
    } else {
      // For a new id this creates an empty slot, so `replaced` stays null. When "b" reconnects
      // while "a" and "b" are registered, `replaced` holds the old "b" and the total stays 2.
      // Hellos without a ca_id share the slot "".
      auto& slot = conns_[ca_id];
      replaced = std::move(slot);
      slot = conn;
      total = conns_.size();
      connected_.store(true);
    }
  }
  if (refused) return reject({{"reason", "hub closed"}, {"ca_id", ca_id}});
  // Done after mu_ is released, as CloseNetwork takes the connection's own lock. The older session
  // then leaves its ReadLoop and releases its waiters itself.
  if (replaced) {
    conn->log.Info("ca_ws_replacing_connection");
    replaced->CloseNetwork();
  }

  CAReadyCallback ready;
  RootCertsCallback on_roots;
  {
    std::lock_guard lock(callbacks_mu_);
    ready = on_ca_ready_;
    on_roots = on_root_certs_;
  }
  // Run on another thread because this one must go on to read: a callback that waited here for an
  // answer from this CA would hold up the loop that receives it. The two callbacks may run in
  // either order.
  if (ready) Spawn(std::move(ready));
  // Logged before the next statement moves `roots` away.
  conn->log.Info("ca_connected",
                 {{"fingerprint", fingerprint}, {"root_certs", roots.size()}, {"total_cas", total}});
  if (!roots.empty() && on_roots) Spawn([on_roots = std::move(on_roots), roots = std::move(roots)]() mutable {
      on_roots(std::move(roots));
    });

  ReadLoop(*conn, ws);

  // The order matters. After Detach new writes fail, so a request arriving too late for
  // ReleaseWaiters does not wait on a dead link. Removing the map entry before the release keeps
  // woken callers from finding this connection again when they retry.
  ws.Close();
  conn->Detach();
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(ca_id);
    // The slot may already hold a newer session of the same id, which the end of the older one
    // must not remove.
    if (it != conns_.end() && it->second == conn) conns_.erase(it);
    connected_.store(!conns_.empty());
  }
  conn->ReleaseWaiters();
  conn->log.Info("ca_disconnected", {{"dur_s", opts_.clock->Now().Sub(conn->connected_at).Seconds()}});
}

void Hub::ReadLoop(Connection& c, httpapi::WebSocketConn& ws) {
  // Messages are handled where they arrive, on the connection's I/O thread:
  // decoding one and waking its waiter is short, and it spares a hand-over
  // per answer. This session's worker waits for the end meanwhile.
  bool bad_frame = false;
  const Error end = ws.ReadEach([&](std::string text) {
    // Messages delivered after a bad one are ignored, so the fault is logged once.
    if (bad_frame) return;
    if (!Dispatch(c, text)) {
      bad_frame = true;
      ws.Close();
    }
  });
  const std::string& why = end.message();
  // The peer's own close, the hub's closing and a bad frame (logged) are
  // ends of their own.
  if (!bad_frame && !c.closed_by_hub.load() && !why.starts_with("websocket: close ")) {
    c.log.Warn("ca_ws_read_failed", {{"error", why}});
  }
}

// Only a message that is not a JSON object ends the session. An answer of a known type that does
// not decode is logged and dropped, and its request stays pending.
bool Hub::Dispatch(Connection& c, const std::string& text) {
  auto msg = json::Parse(text);
  if (!msg || !msg->is_object()) {
    c.log.Warn("ca_ws_read_failed", {{"error", msg ? std::string("message is not a JSON object") : msg.error().message()}});
    return false;
  }
  auto type = msg->find("type");
  if (type == msg->end() || !type->is_string()) return true;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == protocol::kCASignResponse) {
    CASignResponse r;
    if (Status st = json::Decode(*msg, r); !st) {
      c.log.Warn("ca_ws_bad_sign_response", {{"error", st.error().message()}});
      return true;
    }
    // The entry is taken out under the lock and filled after it. The shared pointer keeps the
    // mailbox alive even if the waiter gives up in between, and a second answer with the same id
    // finds no entry and is dropped.
    std::shared_ptr<Mailbox<CASignResponse>> box;
    {
      std::lock_guard lock(c.pending_mu);
      auto it = c.pending.find(r.RequestID);
      if (it != c.pending.end()) {
        box = std::move(it->second);
        c.pending.erase(it);
      }
    }
    if (box) box->Put(std::move(r));
  } else if (t == protocol::kIdentityCertValidateResponse) {
    IdentityCertValidateResponse r;
    if (Status st = json::Decode(*msg, r); !st) {
      c.log.Warn("ca_ws_bad_cert_validate_response", {{"error", st.error().message()}});
      return true;
    }
    // Certificate checks have their own map, so an answer of one kind cannot complete a request of
    // the other, even under an equal id.
    std::shared_ptr<Mailbox<IdentityCertValidateResponse>> box;
    {
      std::lock_guard lock(c.pending_mu);
      auto it = c.pending_cert.find(r.RequestID);
      if (it != c.pending_cert.end()) {
        box = std::move(it->second);
        c.pending_cert.erase(it);
      }
    }
    if (box) box->Put(std::move(r));
  }
  // Any other type (a second hello, an error, a name not known here) and an
  // answer nobody waits for are dropped.
  return true;
}

// Limits the log to one line per 30 seconds, counted from the last line written and shared by all
// remotes. Refusals at 0, 10, 20 and 35 s log at 0 and at 35, the latter with suppressed = 2. One
// exactly 30 s after the last line is logged.
void Hub::LogAuthFailure(const std::string& remote) {
  std::lock_guard lock(auth_fail_mu_);
  const Time now = opts_.clock->Now();
  if (auth_fail_last_ && now.Sub(*auth_fail_last_) < base::Duration::Seconds(30)) {
    ++auth_fail_suppressed_;
    return;
  }
  std::vector<logging::Attr> attrs = {
      {"remote", remote},
      {"reason", "bad X-CA-Token \xE2\x80\x94 token mismatch"},
      {"hint", "ensure [ca].token is identical on the gateway and the CA Service"},
  };
  if (auth_fail_suppressed_ > 0) attrs.push_back({"suppressed", auth_fail_suppressed_});
  log_.LogAttrs(logging::Level::kWarn, "ca_ws_auth_rejected", attrs);
  auth_fail_last_ = now;
  auth_fail_suppressed_ = 0;
}

// Returns shared pointers so that callers work without mu_. A connection in the list may have
// ended meanwhile; its Write then returns an error.
std::vector<std::shared_ptr<Hub::Connection>> Hub::SnapshotConns() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

// Reads the flag without mu_, so the answer may be outdated as soon as it is returned. A request
// must still cope with finding no CA.
bool Hub::IsConnected() const { return connected_.load(); }

// Reads only const members of each connection, so no lock is needed after the snapshot.
port::CAStatusView Hub::CAStatus() const {
  port::CAStatusView v;
  for (const auto& c : SnapshotConns()) {
    v.CAs.push_back(port::CAConnectionInfo{c->ca_id, c->fingerprint, c->connected_at, c->ssh_public_key_b64,
                                           c->ssh_key_type,
                                           AuthorizedLine(c->ssh_public_key_b64, c->ssh_key_type, c->ca_id)});
  }
  return v;
}

// Does not wait for the sessions to end. Calling it again is harmless: the map is then empty and
// nothing can register any more.
Status Hub::Close() {
  closing_.store(true);
  std::map<std::string, std::shared_ptr<Connection>> conns;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Taking the whole map out lets the connections be closed without mu_. A session ending later
    // finds no entry of its own and leaves connected_ false.
    conns.swap(conns_);
    connected_.store(false);
  }
  for (auto& [id, c] : conns) {
    c->CloseNetwork();
    // Waiting callers are released now, not when their session notices the
    // end (it puts the same answer, which finds the slot taken).
    c->ReleaseWaiters();
  }
  return Ok();
}

}  // namespace kovrin::adapter::castore
