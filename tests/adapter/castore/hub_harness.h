// Drives CA sessions of a Hub through in-memory WebSocket connections, so
// that tests decide exactly what each CA writes, when its writes fail and
// when it goes away.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/httpapi/websocket.h"
#include "base/bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::adapter::castore::testing {

constexpr base::Duration kBound = base::Duration::Seconds(10);

// An in-memory WebSocket connection: the hub reads what the test pushes and
// every frame the hub writes goes to `on_write` (after being recorded).
class FakeWS final : public httpapi::WebSocketConn {
 public:
  // Called on the writer's thread for each frame after the hello ack.
  std::function<void(FakeWS&, const std::string&)> on_write;

  Result<std::string> ReadMessage(base::Duration timeout) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbox_.empty() || closed_; };
    if (timeout <= base::Duration()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, timeout.chrono(), ready)) {
      closed_ = true;
      return Error("i/o timeout");
    }
    if (inbox_.empty()) return Error("websocket: use of closed connection");
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  Error ReadEach(std::function<void(std::string)> on_message) override {
    for (;;) {
      auto m = ReadMessage(base::Duration());
      if (!m) return m.error();
      on_message(std::move(*m));
    }
  }

  Status WriteText(std::string text, base::Duration) override {
    std::function<void(FakeWS&, const std::string&)> cb;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("websocket: use of closed connection");
      if (fail_writes_) return Error("websocket: broken pipe");
      written_.push_back(text);
      cb = written_.size() > 1 ? on_write : nullptr;
      cv_.notify_all();
    }
    if (cb) cb(*this, text);
    return Ok();
  }

  Status SendText(std::string text) override { return WriteText(std::move(text), base::Duration()); }

  Status CloseWithFrame(uint16_t code, std::string reason, base::Duration) override {
    {
      std::lock_guard lock(mu_);
      close_code_ = code;
      close_reason_ = reason;
    }
    Close();
    return Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  const std::string& RemoteAddr() const override { return remote_; }

  // What the CA sends.
  void Push(std::string message) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(message));
    cv_.notify_all();
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Waits until the hub has written `n` frames.
  bool WaitWritten(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound.chrono(), [&] { return written_.size() >= n; });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  uint16_t close_code() const {
    std::lock_guard lock(mu_);
    return close_code_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  bool closed_ = false;
  bool fail_writes_ = false;
  uint16_t close_code_ = 0;
  std::string close_reason_;
  const std::string remote_ = "127.0.0.1:50000";
};

// A log sink that wakes waiters on every line.
class WaitableSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    capture.Write(line);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Waits until `n` records named `msg` have been logged.
  bool WaitFor(std::string_view msg, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound.chrono(), [&] { return capture.Records(msg).size() >= n; });
  }
  kovrin::testing::CaptureSink capture;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

inline std::string Hello(std::string_view ca_id, std::vector<std::string> caps = {"identity_cert_validate"}) {
  json::Writer w;
  w.BeginObject();
  w.Field("type", "ca_hello");
  w.Field("ca_id", ca_id);
  w.Field("fingerprint", std::string("fp-") + std::string(ca_id));
  w.Field("ssh_public_key_b64", "AAAAC3NzaC1lZDI1NTE5AAAAIKey");
  w.Field("ssh_key_type", "ed25519");
  w.FieldArray("capabilities", caps);
  w.EndObject();
  return w.Take();
}

// A signing answer naming the CA in its certificate.
inline std::string SignAnswer(std::string_view request_id, std::string_view cert, std::string_view error = "") {
  json::Writer w;
  w.BeginObject();
  w.Field("type", "ca_sign_response");
  w.Field("request_id", request_id);
  if (!cert.empty()) w.Field("certificate", base::ToBytes(cert));
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
  return w.Take();
}

inline std::string CertAnswer(std::string_view request_id, bool valid, std::string_view code) {
  json::Writer w;
  w.BeginObject();
  w.Field("type", "identity_cert_validate_response");
  w.Field("request_id", request_id);
  w.Field("valid", valid);
  w.Field("reason_code", code);
  w.Field("reason", "r");
  w.Field("role_matches", valid);
  w.EndObject();
  return w.Take();
}

inline std::string RequestID(const std::string& frame) {
  auto v = json::Parse(frame);
  return v && v->is_object() ? v->value("request_id", "") : "";
}

// A CA behaviour: answers every signing request with its own id as the
// certificate, and every identity check as valid.
inline std::function<void(FakeWS&, const std::string&)> Answering(std::string ca_id) {
  return [ca_id](FakeWS& ws, const std::string& frame) {
    auto v = json::Parse(frame);
    if (!v) return;
    const std::string type = v->value("type", "");
    if (type == "ca_sign_request") ws.Push(SignAnswer(v->value("request_id", ""), ca_id));
    if (type == "identity_cert_validate_request") ws.Push(CertAnswer(v->value("request_id", ""), true, "ok"));
  };
}

// A hub and the sessions the test opened on it.
class Harness {
 public:
  explicit Harness(HubOptions o = {}) {
    sink = std::make_shared<WaitableSink>();
    o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink);
    o.clock = &clock;
    if (o.token.empty()) o.token = "tok";
    hub = std::make_unique<Hub>(std::move(o));
    hub->SetOnCAReady([this] {
      std::lock_guard lock(mu_);
      ++ready_;
      cv_.notify_all();
    });
  }
  ~Harness() {
    (void)hub->Close();
    for (auto& s : sessions_) {
      s.ws->Close();
      s.thread.join();
    }
    hub.reset();
  }

  // An admitted request to "/v1/ca/ws".
  httpapi::Request UpgradeRequest() const {
    httpapi::Request r;
    r.method = "GET";
    r.path = "/v1/ca/ws";
    r.remote_addr = "127.0.0.1:50000";
    r.headers.Set("Connection", "Upgrade");
    r.headers.Set("Upgrade", "websocket");
    r.headers.Set("Sec-WebSocket-Version", "13");
    r.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    r.headers.Set("X-CA-Token", "tok");
    return r;
  }

  // Starts a session on a fresh connection and sends `first` as the CA's
  // first message (none when empty).
  FakeWS& Open(std::string first, std::function<void(FakeWS&, const std::string&)> on_write = nullptr) {
    httpapi::Request req = UpgradeRequest();
    httpapi::Response res = hub->Handler()(req);
    EXPECT_TRUE(res.upgrade != nullptr) << res.status << " " << res.body;
    auto ws = std::make_unique<FakeWS>();
    FakeWS& ref = *ws;
    ref.on_write = std::move(on_write);
    if (!first.empty()) ref.Push(std::move(first));
    std::thread t([session = res.upgrade ? res.upgrade->session : nullptr, &ref] {
      if (session) session(ref);
    });
    sessions_.push_back({std::move(ws), std::move(t)});
    return ref;
  }

  // Opens a session that registers as `ca_id` and waits for the
  // registration.
  FakeWS& Register(std::string ca_id, std::function<void(FakeWS&, const std::string&)> on_write,
                   std::vector<std::string> caps = {"identity_cert_validate"}) {
    size_t want;
    {
      std::lock_guard lock(mu_);
      want = ++expected_;
    }
    FakeWS& ws = Open(Hello(ca_id, caps), std::move(on_write));
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kBound.chrono(), [&] { return ready_ >= want; })) << "CA " << ca_id;
    return ws;
  }

  kovrin::testing::FakeClock clock;
  std::shared_ptr<WaitableSink> sink;
  std::unique_ptr<Hub> hub;

 private:
  struct Session {
    std::unique_ptr<FakeWS> ws;
    std::thread thread;
  };
  std::vector<Session> sessions_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;  // guarded by mu_
  size_t expected_ = 0;  // guarded by mu_
};

inline protocol::CASignRequest SignRequest(std::string id) {
  protocol::CASignRequest r;
  r.RequestID = std::move(id);
  r.PublicKey = Bytes(32, 0xab);
  r.Principal = "alice";
  r.ValidSeconds = 300;
  return r;
}

}  // namespace kovrin::adapter::castore::testing
