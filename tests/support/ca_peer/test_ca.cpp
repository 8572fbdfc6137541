/*
 * Plays the CA's side of the gateway's WebSocket protocol: it connects, sends a hello and answers
 * signing and identity requests as the options say. TestCA is the handle for test threads; it
 * posts work to the I/O thread or reads state guarded by mu. Impl holds that state and the
 * protocol logic, and Peer adds the plain or TLS socket. A message runs from DoRead through
 * OnMessage and Answer to Write, but real signing goes through a job queue to a second thread and
 * comes back by post. Start launches both threads, and the destructor joins the signer first.
 */
#include "support/ca_peer/test_ca.h"

#include <utility>  // before any Asio header (Boost 1.74)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/bytes.h"
#include "base/strings.h"
#include "json/writer.h"
#include "protocol/messages.h"

// POSIX leaves this declaration to the program. Passing it on gives ssh-keygen the caller's
// environment.
extern char** environ;

namespace kovrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::StrCat;
using error_code = boost::system::error_code;

namespace {

// Runs `argv` and waits; its output goes to `log_file`. The exit status, or
// -1 when it could not start or was killed.
int Run(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order, so the log must already be open as descriptor 1 before descriptor 2
  // is made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // posix_spawnp wants mutable pointers but does not write through them. They point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait; giving up then would leave the child unreaped and
  // status unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, which the callers treat as a failure: no
// certificate, or too few fields in a public key.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "YYYYMMDDHHMMSSZ", as ssh-keygen -V reads a UTC time.
std::string SshTime(base::Time t) {
  const auto c = t.UTC().ToCivil();
  char buf[32];
  // Zero padding keeps the width fixed, with month 3 printed as 03: 14 digits and the Z make 15
  // characters.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// The SSH wire form of an Ed25519 public key: string "ssh-ed25519", string key.
std::string Ed25519Wire(const std::vector<uint8_t>& key) {
  // Each string is preceded by its length in four bytes, highest first. The 11-character name gets
  // 00 00 00 0b and a 32-byte key gets 00 00 00 20, so the result is 4 + 11 + 4 + 32 = 51 bytes.
  std::string out;
  auto put = [&](std::string_view s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(s);
  };
  put("ssh-ed25519");
  put(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return out;
}

struct URL {
  bool tls = false;
  std::string host, port, target;
};

Result<URL> ParseURL(std::string_view u) {
  URL out;
  if (u.starts_with("ws://")) {
    u.remove_prefix(5);
  } else if (u.starts_with("wss://")) {
    out.tls = true;
    u.remove_prefix(6);
  } else {
    return Error(StrCat("test CA: url must start with ws:// or wss://: ", u));
  }
  const size_t slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  size_t colon = hostport.rfind(':');
  // An IPv6 literal has colons of its own, so the port's colon is looked for after the bracket.
  // The host is kept without brackets, as the resolver expects it.
  if (hostport.starts_with("[")) {
    const size_t end = hostport.find(']');
    out.host = std::string(hostport.substr(1, end - 1));
    colon = hostport.find(':', end);
  } else {
    out.host = std::string(hostport.substr(0, colon));
  }
  out.port = colon == std::string_view::npos ? (out.tls ? "443" : "80") : std::string(hostport.substr(colon + 1));
  return out;
}

}  // namespace

// Writes the key as an OpenSSH .pub file and has ssh-keygen sign it. The tool puts the certificate
// next to its input as -cert.pub, which is read back and returned as text.
Result<std::string> SignWithSshKeygen(const std::string& ca_key_file, const std::string& work_dir,
                                      const std::string& key_id, const std::string& principal,
                                      const std::vector<uint8_t>& public_key, base::Time from, int64_t valid_seconds) {
  // OnSignRequest passes an empty key when the request's hex does not decode, so that case ends
  // here with "got 0".
  if (public_key.size() != 32) return Error(StrCat("public key must be 32 bytes (ed25519), got ", public_key.size()));
  if (principal.empty()) return Error("principal required");
  if (valid_seconds <= 0) return Error("valid_seconds must be positive");
  // Numbers the scratch files, so that calls sharing a work_dir in this process do not overwrite
  // each other's.
  static std::atomic<uint64_t> seq{0};
  const std::string base = StrCat(work_dir, "/req-", seq.fetch_add(1));
  const std::string pub = base + ".pub";
  {
    std::ofstream f(pub, std::ios::binary);
    // The end of this block closes the stream, which puts the line on disk before ssh-keygen reads
    // it.
    f << "ssh-ed25519 " << base::Base64Encode(base::AsBytes(Ed25519Wire(public_key))) << " " << key_id << "\n";
    if (!f) return Error(StrCat("write ", pub));
  }
  const std::string log = base + ".log";
  // The validity is an absolute range: a start of 12:00:00 with 3600 seconds ends at 13:00:00.
  const int rc = Run({"ssh-keygen", "-q", "-s", ca_key_file, "-I", key_id, "-n", principal, "-V",
                      StrCat(SshTime(from), ":", SshTime(from.Add(base::Duration::Seconds(valid_seconds)))), pub},
                     log);
  std::string cert = ReadAll(base + "-cert.pub");
  const std::string out = ReadAll(log);
  std::error_code ignored;
  // Both outputs are in memory by now. The files go on success and failure alike, and one that was
  // never written is ignored.
  for (const char* suffix : {".pub", "-cert.pub", ".log"}) std::filesystem::remove(base + suffix, ignored);
  if (rc != 0 || cert.empty()) return Error(StrCat("ssh-keygen -s failed (", rc, "): ", out));
  return cert;
}

// What the peer shares between its I/O thread and the test's threads.
struct TestCA::Impl : std::enable_shared_from_this<TestCA::Impl> {
  explicit Impl(TestCAOptions o) : opts(std::move(o)) {}
  virtual ~Impl() = default;

  // On the I/O thread.
  virtual void Begin(const URL& url) = 0;
  virtual void Write(std::string text) = 0;
  virtual void Cut() = 0;
  virtual void CloseFrame() = 0;

  // Settles the outcome Start waits for; an empty error means success. The first call wins, so
  // OnMessage can call it for every message.
  void Finish(std::string error) {
    std::lock_guard lock(mu);
    if (start_done) return;
    start_done = true;
    start_error = std::move(error);
    cv.notify_all();
  }
  // Called when the read loop stops. It also releases a Start that is still waiting, which would
  // otherwise sit out its timeout.
  void Ended(uint16_t code, std::string reason) {
    std::lock_guard lock(mu);
    closed = true;
    close_code = code;
    close_reason = std::move(reason);
    if (!start_done) {
      start_done = true;
      // Once the upgrade went through, an early end is no failure to start. If the gateway answers
      // the hello by closing, Start succeeds and the test sees closed() and the code.
      start_error = handshake_status == 101 ? std::string() : "connection ended before the upgrade";
    }
    cv.notify_all();
  }

  // A given hello_json goes out as it is, valid JSON or not.
  std::string Hello() const {
    if (!opts.hello_json.empty()) return opts.hello_json;
    json::Writer w;
    w.BeginObject();
    w.Field("type", "ca_hello");
    w.Field("ca_id", opts.ca_id);
    w.Field("fingerprint", opts.fingerprint);
    // An option that is set wins over the CA's real key, even when it is empty; the empty case
    // then drops the field.
    const std::string key = opts.ssh_public_key_b64 ? *opts.ssh_public_key_b64 : ssh_b64;
    if (!key.empty()) w.Field("ssh_public_key_b64", key);
    w.Field("ssh_key_type", opts.ssh_key_type);
    w.Field("version", opts.version);
    w.FieldArray("capabilities", opts.capabilities);
    w.FieldArray("root_certs", opts.root_certs_b64);
    w.EndObject();
    return w.Take();
  }

  // A message from the gateway, on the I/O thread.
  void OnMessage(std::string text) {
    auto v = json::Parse(text);
    {
      std::lock_guard lock(mu);
      // Whatever comes first is kept, even text that is not JSON, so that a test can inspect a
      // refusal.
      if (!got_first) {
        got_first = true;
        first_reply = text;
      }
      // Recorded before the mode is looked at, so requests that are met with silence or a cut
      // still show up in Requests.
      if (v && v->is_object() && v->contains("request_id")) {
        requests.push_back(*v);
        request_texts.push_back(text);
      }
      cv.notify_all();
    }
    // Outside the block above because Finish locks mu itself, and the mutex is not recursive.
    Finish("");
    if (!v || !v->is_object()) return;
    const std::string type = v->value("type", "");
    if (type == protocol::kCASignRequest) {
      OnSignRequest(*v);
    } else if (type == protocol::kIdentityCertValidateRequest) {
      OnCertRequest(*v);
    }
  }

  // Answers according to opts.sign. The request's ID is echoed so that the gateway can match the
  // answer; error and fixed answers are built right here, and kSign hands the work to the signer
  // thread.
  void OnSignRequest(const json::Value& req) {
    protocol::CASignResponse resp;
    resp.Type = std::string(protocol::kCASignResponse);
    resp.RequestID = req.value("request_id", "");
    switch (opts.sign) {
      case TestCAOptions::Mode::kManual:
      case TestCAOptions::Mode::kSilent:
        // Nothing goes out in either mode. A test can pick the request up from Requests and answer
        // it through Send.
        return;
      case TestCAOptions::Mode::kDrop:
        return Cut();
      case TestCAOptions::Mode::kError:
        resp.Error = opts.error_text;
        return Answer(json::Encode(resp), opts.sign_delay);
      case TestCAOptions::Mode::kFixed:
        resp.Certificate = base::ToBytes(opts.fixed_certificate);
        return Answer(json::Encode(resp), opts.sign_delay);
      case TestCAOptions::Mode::kSign:
        break;
    }
    auto key = base::HexDecode(req.value("public_key", ""));
    const std::string principal = req.value("principal", "");
    const int64_t valid = req.value("valid_seconds", int64_t{0});
    // ssh-keygen takes a while: off the I/O thread.
    std::lock_guard lock(mu);
    // The job runs after req is gone, so it owns copies of what it needs, and self keeps the peer
    // alive. A key that fails to decode becomes an empty one.
    jobs.push_back([self = shared_from_this(), resp, key = key ? *key : Bytes(), principal, valid]() mutable {
      // The start time is taken when the job runs. It is cut to whole seconds because SshTime has
      // no fractions.
      auto cert = SignWithSshKeygen(self->ca_key, self->dir, resp.RequestID, principal, key,
                                    base::Time::Now().Truncate(base::Duration::Seconds(1)), valid);
      if (cert) {
        resp.Certificate = base::ToBytes(*cert);
      } else {
        resp.Error = cert.error().message();
      }
      // Answer touches the timers and the write queue, which belong to the I/O thread, so the
      // result is posted back there.
      asio::post(self->ioc, [self, text = json::Encode(resp)]() mutable {
        self->Answer(std::move(text), self->opts.sign_delay);
      });
    });
    // Threads with different conditions share cv; waking just one could pick a test's wait instead
    // of the signer.
    cv.notify_all();
  }

  // Needs no signer, as the verdict comes straight from the options. kFixed behaves like kSign
  // here, and kError sets only the reason text.
  void OnCertRequest(const json::Value& req) {
    protocol::IdentityCertValidateResponse resp;
    resp.Type = std::string(protocol::kIdentityCertValidateResponse);
    resp.RequestID = req.value("request_id", "");
    switch (opts.identity) {
      case TestCAOptions::Mode::kManual:
      case TestCAOptions::Mode::kSilent:
        return;
      case TestCAOptions::Mode::kDrop:
        return Cut();
      case TestCAOptions::Mode::kError:
        resp.Reason = opts.error_text;
        break;
      case TestCAOptions::Mode::kFixed:
      case TestCAOptions::Mode::kSign:
        resp.Valid = opts.identity_valid;
        resp.ReasonCode = opts.identity_reason_code;
        resp.Reason = opts.identity_reason;
        // The role follows the verdict: a valid identity also matches its role, an invalid one
        // does not.
        resp.RoleMatches = opts.identity_valid;
        break;
    }
    Answer(json::Encode(resp), opts.identity_delay);
  }

  // Sends at once for a zero or negative delay. Otherwise a timer holds the text, so the I/O
  // thread goes on reading and answering during the wait.
  void Answer(std::string text, base::Duration delay) {
    if (delay <= base::Duration()) return Write(std::move(text));
    auto timer = std::make_shared<asio::steady_timer>(ioc, delay.chrono());
    timers.insert(timer);
    // The handler's own reference keeps the timer alive after it leaves the set. A cancelled timer
    // arrives with an error, and its text is dropped.
    timer->async_wait([self = shared_from_this(), timer, text = std::move(text)](error_code ec) mutable {
      self->timers.erase(timer);
      if (!ec) self->Write(std::move(text));
    });
  }

  // Runs jobs one at a time in order of arrival. stopping is checked before the queue, so jobs
  // still waiting at shutdown are not run.
  void SignerLoop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Run without the lock: holding mu through a whole ssh-keygen run would block the I/O thread
      // and the test's accessors.
      job();
    }
  }

  // Constant after construction, so it can be read from each thread without the lock.
  const TestCAOptions opts;
  // A member of the base class, so it is built before the socket in Peer that needs it and
  // destroyed after it.
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, for instance after the connection
  // has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;  // until the end
  std::set<std::shared_ptr<asio::steady_timer>> timers;  // on the I/O thread: delayed answers
  std::thread io_thread;
  std::thread signer_thread;
  std::string dir;  // the peer's own files (the CA key when made here)
  std::string ca_key;
  // Like dir and ca_key, set by Start before it launches the threads, and read without the lock
  // after that.
  std::string ssh_b64;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  bool start_done = false;
  std::string start_error;
  int handshake_status = 0;
  std::string handshake_body;
  bool got_first = false;
  std::string first_reply;
  std::vector<json::Value> requests;
  std::vector<std::string> request_texts;
  bool closed = false;
  uint16_t close_code = 0;
  std::string close_reason;
  bool frozen = false;
  bool stopping = false;
  // Filled on the I/O thread and emptied by SignerLoop.
  std::deque<std::function<void()>> jobs;
};

namespace {

// Adds the socket to Impl. Next is the layer below the WebSocket, a TCP stream or TLS over one,
// and the few steps that differ are chosen at compile time.
template <class Next>
class Peer final : public TestCA::Impl {
 public:
  using WS = websocket::stream<Next>;

  Peer(TestCAOptions o, std::optional<asio::ssl::context> ssl)
      : Impl(std::move(o)), ssl_(std::move(ssl)), ws_(MakeStream()) {}

  // Resolves the name on the I/O thread, then connects. Failures go to Finish, because Start is
  // waiting on another thread and has no return value to look at.
  void Begin(const URL& url) override {
    url_ = url;
    tcp::resolver resolver(ioc);
    error_code ec;
    auto results = resolver.resolve(url.host, url.port, ec);
    if (ec) return Finish(StrCat("connect ", url.host, ":", url.port, ": ", ec.message()));
    // One deadline of ten seconds covers the connect, the TLS handshake and the upgrade; it is
    // lifted once the upgrade is done.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws_).async_connect(results, [self = Self()](error_code cec, const tcp::endpoint&) {
      if (cec) return self->Finish(StrCat("connect ", self->url_.host, ":", self->url_.port, ": ", cec.message()));
      self->AfterConnect();
    });
  }

  // Beast allows one write at a time, so texts queue up and DoWrite works through them in order.
  // After a cut the text is dropped.
  void Write(std::string text) override {
    if (cut_) return;
    out_.push_back(std::move(text));
    if (!writing_) DoWrite();
  }

  // Ends the connection without a close frame. The pending read then fails and reports the end
  // with code 0. cut_ turns later writes, closes and cuts into no-ops.
  void Cut() override {
    if (cut_) return;
    cut_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void CloseFrame() override {
    if (cut_) return;
    // The end is reported by the pending read when the gateway's side of the close arrives, so
    // this handler has nothing to do.
    ws_.async_close(websocket::close_code::normal, [self = Self()](error_code) {});
  }

 private:
  // Handlers hold this pointer, which keeps the peer alive until their operation completes.
  std::shared_ptr<Peer> Self() { return std::static_pointer_cast<Peer>(shared_from_this()); }

  WS MakeStream() {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return WS(ioc);
    } else {
      return WS(ioc, *ssl_);
    }
  }

  void AfterConnect() {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      Upgrade();
    } else {
      auto& tls = ws_.next_layer();
      // Names the host in the handshake, so that a server with several certificates can choose the
      // right one.
      SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
      // Trusting the issuer is not enough: the certificate must also name this host. Both settings
      // must be in place before the handshake starts.
      tls.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [self = Self()](error_code ec) {
        if (ec) return self->Finish(StrCat("tls handshake: ", ec.message()));
        self->Upgrade();
      });
    }
  }

  void Upgrade() {
    const std::string token = opts.token;
    // Amends the upgrade request just before it is sent. An empty token leaves the header out,
    // which lets a test show up without one.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set("X-CA-Token", token);
      req.set(http::field::user_agent, "kovrin-test-ca");
    }));
    // res_ is a member because the response is filled in after this function has returned.
    ws_.async_handshake(res_, StrCat(url_.host, ":", url_.port), url_.target, [self = Self()](error_code ec) {
      {
        std::lock_guard lock(self->mu);
        // Stored before the error check, so a refused upgrade still leaves its status and body for
        // the test to read.
        self->handshake_status = static_cast<int>(self->res_.result_int());
        self->handshake_body = self->res_.body();
      }
      if (ec) {
        return self->Finish(StrCat("handshake: HTTP ", self->res_.result_int(), " ",
                                   base::TrimRightChar(self->res_.body(), '\n')));
      }
      // The WebSocket layer has timeouts of its own, and the TCP deadline must be off before they
      // take over.
      beast::get_lowest_layer(self->ws_).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(5);
      // With no idle limit and no pings, the peer neither hangs up nor sends anything by itself
      // while a test is quiet.
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      self->ws_.set_option(t);
      // 4 << 20 is 4194304 bytes. A longer message fails the read and so ends the connection.
      self->ws_.read_message_max(4 << 20);
      // With a hello, Start keeps waiting for the first reply or the end; without one, the upgrade
      // alone is success.
      if (self->opts.send_hello) {
        self->Write(self->Hello());
      } else {
        self->Finish("");
      }
      self->DoRead();
    });
  }

  // Each completed read starts the next, so one read is pending at a time. An error ends the chain
  // through Ended.
  void DoRead() {
    ws_.async_read(buf_, [self = Self()](error_code ec, size_t) {
      if (ec) {
        // Filled from the gateway's close frame; the code stays 0 if none came.
        const auto& r = self->ws_.reason();
        return self->Ended(static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size()));
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Without this the next message would be appended to this one.
      self->buf_.consume(self->buf_.size());
      self->OnMessage(std::move(text));
      self->DoRead();
    });
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(true);
    // The buffer points into the front element, which must stay queued until the write is done.
    // Appending to a deque does not move its elements.
    ws_.async_write(asio::buffer(out_.front()), [self = Self()](error_code ec, size_t) {
      self->out_.pop_front();
      if (ec || self->out_.empty()) {
        self->writing_ = false;
        // After a failed write, the texts still waiting are dropped.
        if (ec) self->out_.clear();
        return;
      }
      self->DoWrite();
    });
  }

  // Declared before ws_, because MakeStream uses it while ws_ is being built.
  std::optional<asio::ssl::context> ssl_;
  WS ws_;
  URL url_;
  // On the I/O thread only.
  beast::flat_buffer buf_;
  websocket::response_type res_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool cut_ = false;
};

}  // namespace

// Chooses the stream type from the URL. A malformed URL also gets a plain peer; Start parses it
// again and returns the error. No connection is made yet.
TestCA::TestCA(TestCAOptions options) {
  auto url = ParseURL(options.url);
  std::optional<asio::ssl::context> ssl;
  if (url && url->tls) {
    ssl.emplace(asio::ssl::context::tls_client);
    ssl->set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (!options.tls_ca_file.empty()) ssl->load_verify_file(options.tls_ca_file, ec);
    if (!options.tls_cert_file.empty()) ssl->use_certificate_chain_file(options.tls_cert_file, ec);
    if (!options.tls_key_file.empty()) ssl->use_private_key_file(options.tls_key_file, asio::ssl::context::pem, ec);
    impl_ = std::make_shared<Peer<beast::ssl_stream<beast::tcp_stream>>>(std::move(options), std::move(ssl));
  } else {
    impl_ = std::make_shared<Peer<beast::tcp_stream>>(std::move(options), std::nullopt);
  }
}

TestCA::~TestCA() {
  {
    std::lock_guard lock(impl_->mu);
    // An I/O thread held by StopReading has to be released, or it would never reach the teardown
    // posted below.
    impl_->frozen = false;
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // The signer first, so that it posts nothing more; then the I/O thread
  // runs out of work once the connection and the timers are gone. Handlers
  // left behind would keep the peer alive through their references.
  if (impl_->signer_thread.joinable()) impl_->signer_thread.join();
  // Leftover jobs refer to the peer that owns this queue, a cycle that would keep it alive.
  impl_->jobs.clear();
  if (impl_->io_thread.joinable()) {
    // The socket and timers belong to the I/O thread, so they are taken down there. Dropping the
    // guard last lets run() return once the cancelled handlers have finished.
    asio::post(impl_->ioc, [impl = impl_] {
      impl->Cut();
      for (auto& t : impl->timers) t->cancel();
      impl->timers.clear();
      impl->guard.reset();
    });
    impl_->io_thread.join();
  }
  if (!impl_->dir.empty() && impl_->opts.ca_key_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
  }
}

// Prepares the key files, launches both threads and waits for Finish or Ended to settle the
// outcome. Early failures return before a thread exists, which is why the destructor checks
// joinable().
Status TestCA::Start(base::Duration timeout) {
  Impl& s = *impl_;
  auto url = ParseURL(s.opts.url);
  if (!url) return url.error();
  char tmpl[] = "/tmp/kovrin-test-ca-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("test CA: mkdtemp failed");
  s.dir = tmpl;
  s.ca_key = s.opts.ca_key_file;
  if (s.ca_key.empty()) {
    s.ca_key = s.dir + "/ca_key";
    // The empty -N means no passphrase, so that later signing runs do not ask for one.
    if (Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test-ca", "-f", s.ca_key}, s.dir + "/keygen.log") !=
        0) {
      return Error(StrCat("ssh-keygen -t ed25519 failed: ", ReadAll(s.dir + "/keygen.log")));
    }
  }
  const std::string pub = ReadAll(s.ca_key + ".pub");
  auto fields = base::Split(base::TrimSpace(pub), " ");
  // The line reads type, base64 key, comment, and the second field goes into the hello. A key
  // passed in by option needs its .pub file next to it as well.
  if (fields.size() < 2) return Error(StrCat("test CA: cannot read ", s.ca_key, ".pub"));
  s.ssh_b64 = std::string(fields[1]);

  s.signer_thread = std::thread([impl = impl_] { impl->SignerLoop(); });
  // Posted before run() starts, so connecting is the first thing the I/O thread does.
  asio::post(s.ioc, [impl = impl_, u = *url] { impl->Begin(u); });
  s.guard.emplace(asio::make_work_guard(s.ioc));
  s.io_thread = std::thread([impl = impl_] { impl->ioc.run(); });
  std::unique_lock lock(s.mu);
  // The condition is tested before waiting, so an outcome that is already settled is not missed.
  // After a timeout the threads keep running until the destructor.
  if (!s.cv.wait_for(lock, timeout.chrono(), [&] { return s.start_done; })) {
    return Error("test CA: no answer from the gateway in time");
  }
  if (!s.start_error.empty()) return Error(s.start_error);
  return Ok();
}

int TestCA::handshake_status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_status;
}

std::string TestCA::handshake_body() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_body;
}

std::string TestCA::first_reply() const {
  std::lock_guard lock(impl_->mu);
  return impl_->first_reply;
}

// Compares the exact text: an extra field or space in the acknowledgement makes this false.
bool TestCA::acked() const { return first_reply() == R"({"type":"ca_hello_ack"})"; }

std::string TestCA::ssh_public_key_b64() const { return impl_->ssh_b64; }

std::vector<json::Value> TestCA::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> TestCA::RequestTexts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->request_texts;
}

// Counts all requests since the start, not just new ones: with two already recorded, waiting for 2
// returns at once. False means the time ran out.
bool TestCA::WaitRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout.chrono(), [&] { return impl_->requests.size() >= n; });
}

// Ok means queued, not delivered: the write happens later on the I/O thread and is dropped if the
// connection is cut by then. The text is not checked.
Status TestCA::Send(std::string text) {
  if (closed()) return Error("test CA: connection closed");
  asio::post(impl_->ioc, [impl = impl_, text = std::move(text)]() mutable { impl->Write(std::move(text)); });
  return Ok();
}

void TestCA::StopReading() {
  // The I/O thread itself stops, as in a hung or busy process: nothing is
  // read, pings included, until ResumeReading, Drop or the end of the peer.
  {
    std::lock_guard lock(impl_->mu);
    impl_->frozen = true;
  }
  asio::post(impl_->ioc, [impl = impl_] {
    std::unique_lock lock(impl->mu);
    // Waiting gives up mu, so accessors keep working from other threads. If ResumeReading came
    // first, frozen is already false and the handler passes straight through.
    impl->cv.wait(lock, [&] { return !impl->frozen; });
  });
}

void TestCA::ResumeReading() {
  std::lock_guard lock(impl_->mu);
  impl_->frozen = false;
  impl_->cv.notify_all();
}

void TestCA::Drop() {
  {
    std::lock_guard lock(impl_->mu);
    // Released first, since the cut posted below could not run on a frozen I/O thread.
    impl_->frozen = false;
    impl_->cv.notify_all();
  }
  asio::post(impl_->ioc, [impl = impl_] { impl->Cut(); });
}

void TestCA::CloseNormally() {
  // Does not lift a StopReading: the close frame then waits until reading resumes.
  asio::post(impl_->ioc, [impl = impl_] { impl->CloseFrame(); });
}

bool TestCA::WaitClosed(base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout.chrono(), [&] { return impl_->closed; });
}

bool TestCA::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

uint16_t TestCA::close_code() const {
  std::lock_guard lock(impl_->mu);
  // 0 until the connection ends, and still 0 afterwards if no close frame came; closed() tells the
  // two apart.
  return impl_->close_code;
}

std::string TestCA::close_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_reason;
}

}  // namespace kovrin::testing
