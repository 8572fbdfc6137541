#include "adapter/httpapi/server.h"

#include <utility>  // before any Asio header (Boost 1.74)

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/tls.h"
#include "adapter/httpapi/websocket.h"
#include "adapter/httpapi/worker_pool.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::StrCat;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
// A connection's socket and stream name their io_context's executor: the
// type-erased default would be copied and dispatched through on every
// operation.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using PlainStream = beast::basic_stream<tcp, asio::io_context::executor_type>;

namespace {

// A connection the server can reach at shutdown; both calls are made from
// outside the connection's I/O thread and post to it.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Finish the request in progress, answer it with "Connection: close", and
  // close; close at once when idle.
  virtual void Drain() = 0;
  // Close the socket now.
  virtual void Cut() = 0;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return StrCat("[", a.to_string(), "]:", ep.port());
  return StrCat(a.to_string(), ":", ep.port());
}

// The text changes once a second; formatting it (gmtime_r takes a lock)
// once per answer would cost more than the rest of the head.
const std::string& HTTPDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// What a keep-alive connection reads into while it waits for its next
// request: most request heads fit, so the wait and the head cost one read.
constexpr size_t kIdleReadBytes = 512;
constexpr auto kLinger = std::chrono::seconds(2);  // how long an unread body is drained before closing
constexpr size_t kLingerMaxBytes = 4 << 20;
constexpr auto kTLSShutdown = std::chrono::seconds(1);

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    const int n = opts.io_threads < 1 ? 1 : opts.io_threads;
    for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }
  ~Impl() {
    acceptor.reset();
    retry_timer.reset();
  }

  void DoAccept();
  void OnAccept(error_code ec, Socket socket);
  // Returns false once the shutdown has begun: the connection must close.
  bool Register(const std::shared_ptr<ConnBase>& c, bool http, uint64_t& id);
  void Unregister(uint64_t id, bool http);
  Response RunHandler(Request& req);

  const ServerOptions opts;
  const Handler handler;
  std::atomic<bool> draining{false};  // set once the shutdown has begun

  std::mutex mu;
  std::condition_variable cv;
  enum class State { kNew, kServing, kShuttingDown, kDone };
  State state = State::kNew;  // guarded by mu
  Status shutdown_result;  // guarded by mu; set when state becomes kDone
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;  // guarded by mu
  uint64_t next_id = 0;  // guarded by mu
  size_t http_conns = 0;  // guarded by mu: conns that are not WebSocket sessions

  // Set by Start, read-only afterwards.
  tcp::endpoint bound;
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> threads;

  // One io_context per I/O thread, each run by that thread alone, so that
  // a connection's handlers never run concurrently and need no strand, and
  // the threads share no scheduler lock. Accepted connections are dealt out
  // to them in turn. Declared last so that they go first: the connections
  // their queues may still hold unregister above on their way out.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t next_ioc = 0;  // on iocs[0], with the acceptor
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;  // on iocs[0]
  std::optional<asio::steady_timer> retry_timer;  // on iocs[0]
};

namespace {

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, PlainStream>;

// One WebSocket session after the upgrade. Reads and writes run on the
// connection's I/O thread; callers on worker threads wait for them. The I/O
// thread reads ahead into an inbox (bounded: it pauses while the inbox holds
// kInboxMessages messages or kInboxBytes bytes), so a session that is busy
// finds the next message waiting instead of asking the I/O thread for each,
// and pings are answered while the session works.
template <class Stream>
class WsConn final : public WebSocketConn, public ConnBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Server::Impl* srv, Stream&& stream, std::string remote)
      : srv_(srv), ws_(std::move(stream)), remote_(std::move(remote)) {}
  ~WsConn() override {
    if (registered_) srv_->Unregister(id_, false);
  }

  void Start(http::request<http::string_body> req, std::shared_ptr<WebSocketUpgrade> upgrade) {
    if (!srv_->Register(this->shared_from_this(), false, id_)) return;
    registered_ = true;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_->opts.write_timeout.chrono();
    if (upgrade->idle_timeout > base::Duration()) {
      t.idle_timeout = upgrade->idle_timeout.chrono();
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
    ws_.read_message_max(upgrade->max_message_bytes);
    ws_.auto_fragment(false);
    req_ = std::move(req);
    ws_.async_accept(*req_, [self = this->shared_from_this(), upgrade](error_code ec) mutable {
      self->req_.reset();
      if (ec) {
        self->Close();
        return;
      }
      self->ReadAhead();
      auto task = [self, upgrade]() {
        upgrade->session(*self);
        self->Close();
      };
      if (!self->srv_->pool->Submit(std::move(task))) self->Close();
    });
  }

  Result<std::string> ReadMessage(base::Duration timeout) override {
    std::unique_lock lock(mu_);
    if (closed_) return Error("websocket: use of closed connection");
    if (reading_) return Error("websocket: concurrent read");
    reading_ = true;
    auto ready = [&] { return !inbox_.empty() || read_error_ || closed_; };
    bool timed_out = false;
    if (timeout <= base::Duration()) {
      cv_.wait(lock, ready);
    } else {
      timed_out = !cv_.wait_for(lock, timeout.chrono(), ready);
    }
    reading_ = false;
    if (timed_out) {
      lock.unlock();
      Close();
      return Error("i/o timeout");
    }
    if (closed_) return Error("websocket: use of closed connection");
    if (inbox_.empty()) return Error(*read_error_);  // after the messages that came before it
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= m.size();
    if (paused_ && inbox_.size() < kInboxMessages / 2 && inbox_bytes_ < kInboxBytes / 2) {
      paused_ = false;
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->ReadAhead(); });
    }
    return m;
  }

  Error ReadEach(std::function<void(std::string)> on_message) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("websocket: use of closed connection");
      if (reading_) return Error("websocket: concurrent read");
      reading_ = true;
    }
    // On the I/O thread: first what was read ahead, in order, then every
    // message as it comes.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), cb = std::move(on_message)]() mutable {
      std::deque<std::string> queued;
      bool resume;
      {
        std::lock_guard lock(self->mu_);
        queued.swap(self->inbox_);
        self->inbox_bytes_ = 0;
        resume = self->paused_;
        self->paused_ = false;
      }
      self->on_message_ = std::move(cb);
      for (auto& m : queued) {
        {
          std::lock_guard lock(self->mu_);
          if (self->closed_) break;
        }
        self->on_message_(std::move(m));
      }
      if (resume) self->ReadAhead();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_error_ || closed_; });
    Error why(closed_ && !read_error_ ? std::string("websocket: use of closed connection") : *read_error_);
    lock.unlock();
    // No call of `on_message` may follow the return: its owner goes away.
    auto op = std::make_shared<Op>();
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), op] {
      self->on_message_ = nullptr;
      self->Complete(op, {}, {});
    });
    (void)Wait(op, base::Duration());
    lock.lock();
    reading_ = false;
    return why;
  }

  Status SendText(std::string text) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || read_error_) return Error("websocket: use of closed connection");
    }
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), w = Write{std::move(text), false, 0, nullptr}]() mutable {
      if (self->cut_) return;
      self->writes_.push_back(std::move(w));
      if (!self->writing_) self->DoWrite();
    });
    return Ok();
  }

  Status WriteText(std::string text, base::Duration timeout) override {
    return Enqueue(std::move(text), false, 0, timeout);
  }

  Status CloseWithFrame(uint16_t code, std::string reason, base::Duration timeout) override {
    Status s = Enqueue(std::move(reason), true, code, timeout);
    Close();
    return s;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CutNow(); });
  }

  const std::string& RemoteAddr() const override { return remote_; }

  void Drain() override {}  // WebSocket sessions are ended by their owner
  void Cut() override { Close(); }

 private:
  struct Op {
    bool done = false;  // guarded by the connection's mu_
    error_code ec;
    std::string data;
    std::string text;  // error text, when more telling than ec
  };
  struct Write {
    std::string payload;  // text, or the close reason
    bool close = false;
    uint16_t code = 0;
    std::shared_ptr<Op> op;
  };

  Status Enqueue(std::string payload, bool close, uint16_t code, base::Duration timeout) {
    auto op = std::make_shared<Op>();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("websocket: use of closed connection");
    }
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), w = Write{std::move(payload), close, code, op}]() mutable {
                 if (self->cut_) {
                   self->Complete(w.op, asio::error::operation_aborted, {});
                   return;
                 }
                 self->writes_.push_back(std::move(w));
                 if (!self->writing_) self->DoWrite();
               });
    if (!Wait(op, timeout)) {
      Close();
      return Error("i/o timeout");
    }
    if (op->ec) return Error(StrCat("websocket: ", op->ec.message()));
    return Ok();
  }

  // On the I/O thread.
  void DoWrite() {
    writing_ = true;
    Write& w = writes_.front();
    auto done = [self = this->shared_from_this()](error_code ec, size_t = 0) { self->OnWrite(ec); };
    if (w.close) {
      websocket::close_reason reason;
      reason.code = w.code;
      std::string_view text = std::string_view(w.payload).substr(0, reason.reason.max_size());
      reason.reason.assign(text.data(), text.size());
      ws_.async_close(reason, [done](error_code ec) mutable { done(ec); });
    } else {
      ws_.text(true);
      ws_.async_write(asio::buffer(w.payload), done);
    }
  }

  void OnWrite(error_code ec) {
    Write w = std::move(writes_.front());
    writes_.pop_front();
    if (w.op) Complete(w.op, ec, {});
    if (ec || cut_) {
      FailQueued();
      writing_ = false;
      // Nobody waits for a sent frame: the end of the connection reports it.
      if (ec && !cut_) CutNow();
      return;
    }
    if (!writes_.empty()) {
      DoWrite();
    } else {
      writing_ = false;
    }
  }

  void FailQueued() {
    while (!writes_.empty()) {
      if (writes_.front().op) Complete(writes_.front().op, asio::error::operation_aborted, {});
      writes_.pop_front();
    }
  }

  // On the I/O thread: the next message into the inbox, until the inbox is
  // full, a read fails or the connection is cut.
  void ReadAhead() {
    if (cut_) {
      SetReadError("websocket: use of closed connection");
      return;
    }
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        std::string text = StrCat("websocket: ", ec.message());
        if (ec == websocket::error::closed) {
          const auto& r = self->ws_.reason();
          text = StrCat("websocket: close ", static_cast<int>(r.code));
          if (!r.reason.empty()) text += StrCat(": ", std::string_view(r.reason.data(), r.reason.size()));
        }
        self->SetReadError(std::move(text));
        return;
      }
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.clear();
      if (self->on_message_) {
        {
          std::lock_guard lock(self->mu_);
          if (self->closed_) return;  // closed, maybe by the previous message's handler
        }
        self->on_message_(std::move(data));
        return self->ReadAhead();
      }
      bool more;
      {
        std::lock_guard lock(self->mu_);
        self->inbox_bytes_ += data.size();
        self->inbox_.push_back(std::move(data));
        more = self->inbox_.size() < kInboxMessages && self->inbox_bytes_ < kInboxBytes;
        self->paused_ = !more;
        self->cv_.notify_all();
      }
      if (more) self->ReadAhead();
    });
  }

  void SetReadError(std::string text) {
    std::lock_guard lock(mu_);
    if (!read_error_) read_error_ = std::move(text);
    cv_.notify_all();
  }

  void CutNow() {
    cut_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!writing_) FailQueued();
  }

  void Complete(const std::shared_ptr<Op>& op, error_code ec, std::string data, std::string text = {}) {
    std::lock_guard lock(mu_);
    op->ec = ec;
    op->data = std::move(data);
    op->text = std::move(text);
    op->done = true;
    cv_.notify_all();
  }

  // False on time-out.
  bool Wait(const std::shared_ptr<Op>& op, base::Duration timeout) {
    std::unique_lock lock(mu_);
    if (timeout <= base::Duration()) {
      cv_.wait(lock, [&] { return op->done; });
      return true;
    }
    return cv_.wait_for(lock, timeout.chrono(), [&] { return op->done; });
  }

  Server::Impl* const srv_;
  websocket::stream<Stream> ws_;
  const std::string remote_;
  uint64_t id_ = 0;
  bool registered_ = false;

  // On the I/O thread only.
  std::function<void(std::string)> on_message_;  // set by ReadEach: messages go there, not to the inbox
  std::optional<http::request<http::string_body>> req_;  // the handshake request, until accepted
  beast::flat_buffer rbuf_;
  std::deque<Write> writes_;
  bool writing_ = false;
  bool cut_ = false;

  static constexpr size_t kInboxMessages = 256;
  static constexpr size_t kInboxBytes = 4 << 20;

  std::mutex mu_;
  std::condition_variable cv_;  // an Op completed, a message came, the reading ended
  bool closed_ = false;  // guarded by mu_
  bool reading_ = false;  // guarded by mu_: a ReadMessage waits
  std::deque<std::string> inbox_;  // guarded by mu_: messages read ahead
  size_t inbox_bytes_ = 0;  // guarded by mu_
  bool paused_ = false;  // guarded by mu_: the read-ahead waits for room in the inbox
  std::optional<std::string> read_error_;  // guarded by mu_: why reading ended
};

// One HTTP connection, in Beast's asynchronous session shape. Everything but
// the handler runs on the connection's I/O thread.
template <class Stream>
class Session final : public ConnBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl* srv, Socket&& socket, std::string remote)
      : srv_(srv),
        stream_(MakeStream(srv, std::move(socket))),
        executor_(beast::get_lowest_layer(stream_).get_executor()),
        remote_(std::move(remote)) {}
  ~Session() override {
    if (registered_) srv_->Unregister(id_, true);
  }

  void Start() {
    if (!srv_->Register(this->shared_from_this(), true, id_)) return;
    registered_ = true;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void Drain() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->upgraded_) return;
      self->drain_ = true;
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHandshake) Lowest(*self).cancel();
    });
  }

  void Cut() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->upgraded_) return;
      self->cut_ = true;
      error_code ignored;
      Lowest(*self).socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest(*self).socket().close(ignored);
    });
  }

 private:
  enum class Phase { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing };

  static Stream MakeStream(Server::Impl* srv, Socket&& socket) {
    if constexpr (kIsTLS<Stream>) {
      return Stream(std::move(socket), *srv->ssl);
    } else {
      return Stream(std::move(socket));
    }
  }
  static PlainStream& Lowest(Session& s) { return beast::get_lowest_layer(s.stream_); }
  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if constexpr (kIsTLS<Stream>) {
      phase_ = Phase::kHandshake;
      Lowest().expires_after(srv_->opts.read_timeout.chrono());
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Close();
        // Read once here: the certificate does not change while the
        // connection lives, and workers only read the copy.
        self->client_cn_ = VerifiedPeerCommonName(self->stream_.native_handle());
        self->DoRead();
      });
    } else {
      DoRead();
    }
  }

  void DoRead() {
    if (drain_ || cut_ || srv_->draining) return Close();
    if (!first_ && buffer_.size() == 0) {
      // Waiting for the next request holds a small buffer at most: 10,000
      // idle keep-alive connections should cost their sockets and little
      // else. One grown for a large head is given back.
      if (buffer_.capacity() > kIdleReadBytes) buffer_.shrink_to_fit();
      phase_ = Phase::kIdle;
      Lowest().expires_after(srv_->opts.idle_timeout.chrono());
      stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                              [self = this->shared_from_this()](error_code ec, size_t n) { self->OnIdleRead(ec, n); });
      return;
    }
    ReadHeader();
  }

  void OnIdleRead(error_code ec, size_t n) {
    if (ec || n == 0) return Close();
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    phase_ = Phase::kReading;
    first_ = false;
    read_deadline_ = SteadyClock::now() + srv_->opts.read_timeout.chrono();
    Lowest().expires_at(read_deadline_);
    if (buffer_.size() > 0) {
      // The head is most often in the buffer already, read while waiting:
      // parsed here, it costs no trip through the composed read.
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) return OnHeader(ec);
      if (ec && ec != http::error::need_more) return OnReadError(ec);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    write_deadline_ = SteadyClock::now() + srv_->opts.write_timeout.chrono();
    const auto& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) {
      return WriteOwnAnswer(505, "text/plain; charset=utf-8", "505 HTTP Version Not Supported", true);
    }
    auto expect = req[http::field::expect];
    if (!expect.empty()) {
      if (!beast::iequals(expect, "100-continue")) {
        return WriteOwnAnswer(417, "text/plain; charset=utf-8", "417 Expectation Failed", true);
      }
      if (req.version() == 11 && !parser_->is_done()) {
        continue_.emplace(http::status::continue_, 11);
        Lowest().expires_at(read_deadline_);
        http::async_write(stream_, *continue_, [self = this->shared_from_this()](error_code wec, size_t) {
          self->continue_.reset();
          if (wec) return self->Close();
          self->ReadBody();
        });
        return;
      }
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    Lowest().expires_at(read_deadline_);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  void OnReadError(error_code ec) {
    if (ec == http::error::body_limit) {
      return WriteOwnAnswer(413, "application/json", "{\"error\":\"request body too large\"}", true);
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return WriteOwnAnswer(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large", false);
    }
    const bool parse_error = &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error && !cut_) {
      return WriteOwnAnswer(400, "text/plain; charset=utf-8", "400 Bad Request", false);
    }
    Close();  // end of stream, time-out, reset, cancelled
  }

  // What a worker hands back to the I/O thread: the whole answer serialized,
  // head and body in one buffer, so that the I/O thread only writes it.
  struct Answer {
    std::string bytes;
    size_t conn_at = 0;  // where the head's "Connection" line starts, or would
    size_t head_end = 0;  // where the blank line that ends the head starts
    int version = 11;
    bool close = false;
    bool abort = false;
    std::shared_ptr<WebSocketUpgrade> upgrade;
    std::optional<http::request<http::string_body>> head_msg;  // kept for a WebSocket handshake
  };

  void Dispatch() {
    phase_ = Phase::kHandling;
    auto self = this->shared_from_this();
    bool queued = srv_->pool->Submit([self, msg = parser_->release()]() mutable {
      Answer a = self->Handle(msg);
      asio::post(self->executor_, [self, a = std::move(a)]() mutable { self->OnAnswer(std::move(a)); });
    });
    parser_.reset();
    if (!queued) Close();
  }

  // On a worker: the Request from the parsed message, the handler, and the
  // answer's bytes. Reads only what does not change while the connection
  // lives, and the server's draining flag.
  Answer Handle(http::request<http::string_body>& msg) {
    Answer a;
    a.version = static_cast<int>(msg.version());
    const bool keep_alive = msg.keep_alive();
    auto bad = [&](std::string_view body) {
      OwnAnswer(a, 400, "text/plain; charset=utf-8", body);
      return std::move(a);
    };
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = a.version;
    if (req.target == "*") {
      if (req.method == "OPTIONS") {
        Serialize(Response(), false, keep_alive, a);
        return a;
      }
      return bad("400 Bad Request");
    }
    std::string_view target = req.target;
    if (!target.starts_with("/")) {
      // absolute-form: "http://host/path?query"
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return bad("400 Bad Request");
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    auto path = PercentDecode(req.raw_path);
    if (!path) return bad("400 Bad Request: invalid URL escape");
    req.path = std::move(*path);
    req.query = ParseQuery(req.raw_query);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(msg[http::field::host]);
    if (req.version == 11 && !msg.count(http::field::host)) return bad("400 Bad Request: missing required Host header");
    req.body = std::move(msg.body());
    msg.body().clear();
    req.remote_addr = remote_;
    req.tls = kIsTLS<Stream>;
    req.tls_client_cn = client_cn_;
    const bool head = req.method == "HEAD";

    Response res = srv_->RunHandler(req);
    if (res.abort) {
      a.abort = true;
      return a;
    }
    if (res.upgrade) {
      a.upgrade = std::move(res.upgrade);
      a.head_msg = std::move(msg);
      return a;
    }
    Serialize(res, head, keep_alive, a);
    return a;
  }

  static void AppendStatusLine(std::string& o, int version, int status) {
    o += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char digits[8];
    auto r = std::to_chars(digits, digits + sizeof digits, status);
    o.append(digits, r.ptr);
    o += ' ';
    beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    o.append(reason.data(), reason.size());
    o += "\r\n";
  }

  static void AppendField(std::string& o, std::string_view name, std::string_view value) {
    o += name;
    o += ": ";
    o += value;
    o += "\r\n";
  }

  // The head ends with the Connection line, if any, then the blank line.
  static void EndHead(Answer& a, size_t content_length, bool with_length) {
    std::string& o = a.bytes;
    if (with_length) {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, content_length);
      AppendField(o, "Content-Length", std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    }
    a.conn_at = o.size();
    if (a.version == 11 && a.close) o += "Connection: close\r\n";
    if (a.version == 10 && !a.close) o += "Connection: keep-alive\r\n";
    a.head_end = o.size();
    o += "\r\n";
  }

  void Serialize(const Response& res, bool head, bool keep_alive, Answer& a) const {
    int status = res.status == 0 ? 200 : res.status;
    if (status < 100 || status > 999) status = 500;
    a.close = !keep_alive || srv_->draining;
    const bool body = BodyAllowed(status);
    size_t size = 160 + (body && !head ? res.body.size() : 0);
    for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
    std::string& o = a.bytes;
    o.reserve(size);
    AppendStatusLine(o, a.version, status);
    bool has_date = false;
    for (const auto& [name, value] : res.headers) {
      if (!ValidHeaderName(name)) continue;
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(beast::string_view(value), "close")) a.close = true;
        continue;
      }
      if (beast::iequals(name, "Date")) has_date = true;
      o += name;
      o += ": ";
      size_t at = o.size();
      o += value;
      // Header values from handlers may carry outside input: a line break
      // would let it add header lines of its own, so CR, LF and NUL become
      // blanks.
      for (size_t i = at; i < o.size(); ++i) {
        if (o[i] == '\r' || o[i] == '\n' || o[i] == '\0') o[i] = ' ';
      }
      o += "\r\n";
    }
    if (!has_date) AppendField(o, "Date", HTTPDate());
    EndHead(a, res.body.size(), body);
    if (body && !head) o += res.body;
  }

  // An answer of the server itself; the connection closes after it.
  static void OwnAnswer(Answer& a, int status, std::string_view type, std::string_view body) {
    a.version = 11;
    a.close = true;
    std::string& o = a.bytes;
    o.clear();
    o.reserve(160 + type.size() + body.size());
    AppendStatusLine(o, 11, status);
    AppendField(o, "Content-Type", type);
    AppendField(o, "Date", HTTPDate());
    const bool newline = status == 413;
    EndHead(a, body.size() + (newline ? 1 : 0), true);
    o += body;
    if (newline) o.push_back('\n');
  }

  void OnAnswer(Answer a) {
    if (cut_) return;
    if (a.abort) return Close();
    if (a.upgrade) {
      if (!a.upgrade->session || !a.head_msg) return Close();
      Lowest().expires_never();
      upgraded_ = true;  // stream_ is moved-from from here on
      auto ws = std::make_shared<WsConn<Stream>>(srv_, std::move(stream_), remote_);
      ws->Start(std::move(*a.head_msg), std::move(a.upgrade));
      return;  // this session ends here; the WebSocket has the socket
    }
    bool close = a.close;
    if (!close && (drain_ || srv_->draining)) {
      // The shutdown began while the handler ran: the answer says so.
      close = true;
      std::string_view line = a.version == 11 ? "Connection: close\r\n" : "";
      a.bytes.replace(a.conn_at, a.head_end - a.conn_at, line);
    }
    out_ = std::move(a.bytes);
    phase_ = Phase::kWriting;
    Lowest().expires_at(write_deadline_);
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), close](error_code ec, size_t) {
      std::string().swap(self->out_);
      if (ec || close) return self->Close();
      self->DoRead();
    });
  }

  // An answer of the server itself, after which the connection closes; with
  // `unread_body`, the rest of the request is drained for a while first so
  // that the client reads the answer instead of a reset.
  void WriteOwnAnswer(int status, std::string_view type, std::string_view body, bool unread_body) {
    parser_.reset();
    Answer a;
    OwnAnswer(a, status, type, body);
    out_ = std::move(a.bytes);
    phase_ = Phase::kWriting;
    Lowest().expires_after(srv_->opts.write_timeout.chrono());
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), unread_body](error_code ec, size_t) {
      std::string().swap(self->out_);
      if (ec) return self->Close();
      if (unread_body) return self->Linger();
      self->Close();
    });
  }
  void Linger() {
    if constexpr (kIsTLS<Stream>) {
      Close();
    } else {
      phase_ = Phase::kClosing;
      error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Lowest().expires_after(kLinger);
      DrainSome();
    }
  }

  void DrainSome() {
    buffer_.clear();
    Lowest().async_read_some(buffer_.prepare(16384), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->cut_ || self->lingered_ > kLingerMaxBytes) return;  // the socket closes with the session
      self->DrainSome();
    });
  }

  void Close() {
    if (phase_ == Phase::kClosing) return;
    phase_ = Phase::kClosing;
    if (cut_) return;
    if constexpr (kIsTLS<Stream>) {
      Lowest().expires_after(kTLSShutdown);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        error_code ignored;
        Lowest(*self).socket().close(ignored);
      });
    } else {
      error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Server::Impl* const srv_;
  Stream stream_;
  // The connection's io_context, kept apart from stream_ so that it outlives
  // a hand-over of the stream to a WebSocket.
  const asio::io_context::executor_type executor_;
  const std::string remote_;
  uint64_t id_ = 0;
  bool registered_ = false;

  // On the I/O thread only.
  bool upgraded_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;  // the answer being written
  std::optional<http::response<http::empty_body>> continue_;
  Phase phase_ = Phase::kIdle;
  bool first_ = true;
  bool drain_ = false;
  std::optional<std::string> client_cn_;  // set after the TLS handshake, before the first request
  bool cut_ = false;
  size_t lingered_ = 0;
  SteadyClock::time_point read_deadline_;
  SteadyClock::time_point write_deadline_;
};

// "host:port" split as Go's net.SplitHostPort does.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto missing = [&] { return Error(StrCat("address ", addr, ": missing port in address")); };
  if (addr.starts_with("[")) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return Error(StrCat("address ", addr, ": missing ']' in address"));
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return missing();
    return std::pair{std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return Error(StrCat("address ", addr, ": too many colons in address"));
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace

bool Server::Impl::Register(const std::shared_ptr<ConnBase>& c, bool http, uint64_t& id) {
  std::lock_guard lock(mu);
  if (state != State::kServing) return false;
  id = ++next_id;
  conns.emplace(id, c);
  if (http) ++http_conns;
  return true;
}

void Server::Impl::Unregister(uint64_t id, bool http) {
  std::lock_guard lock(mu);
  conns.erase(id);
  if (http) --http_conns;
  cv.notify_all();
}

Response Server::Impl::RunHandler(Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    opts.logger.Error("http_handler_exception", {{"remote", req.remote_addr}, {"path", req.path}, {"error", e.what()}});
  } catch (...) {
    opts.logger.Error("http_handler_exception", {{"remote", req.remote_addr}, {"path", req.path}});
  }
  return Response::Abort();
}

void Server::Impl::DoAccept() {
  asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(target, [this](error_code ec, Socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(error_code ec, Socket socket) {
  if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning.
    opts.logger.Warn("http_accept_failed", {{"error", ec.message()}});
    retry_timer->expires_after(std::chrono::milliseconds(50));
    retry_timer->async_wait([this](error_code tec) {
      if (!tec && acceptor->is_open()) DoAccept();
    });
    return;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  std::string remote = FormatEndpoint(peer);
  if (ssl) {
    std::make_shared<Session<beast::ssl_stream<PlainStream>>>(this, std::move(socket), std::move(remote))->Start();
  } else {
    std::make_shared<Session<PlainStream>>(this, std::move(socket), std::move(remote))->Start();
  }
  DoAccept();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { (void)Shutdown(base::Duration()); }

Status Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.state != Impl::State::kNew) return Error("server already started");
  auto fail = [&](std::string_view what) { return Error(StrCat("listen tcp ", s.opts.addr, ": ", what)); };

  auto hp = SplitHostPort(s.opts.addr);
  if (!hp) return fail(hp.error().message());
  auto [host, port_text] = *hp;
  uint16_t port = 0;
  if (!port_text.empty()) {
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size()) {
      return fail(StrCat("address ", port_text, ": invalid port"));
    }
  }

  tcp::endpoint ep;
  bool dual_stack = false;
  error_code ec;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    dual_stack = true;
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, port);
    } else {
      tcp::resolver resolver(*s.iocs[0]);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return fail(StrCat("lookup ", host, ": ", ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }

  s.acceptor.emplace(*s.iocs[0]);
  s.retry_timer.emplace(s.acceptor->get_executor());
  tcp::acceptor& a = *s.acceptor;
  a.open(ep.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this machine: every IPv4 address, then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(StrCat("socket: ", ec.message()));
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return fail(StrCat("bind: ", ec.message()));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail(StrCat("listen: ", ec.message()));
  }
  s.bound = a.local_endpoint(ec);

  if (s.opts.tls) {
    SSL_CTX* native = s.opts.tls->native_handle();
    SSL_CTX_up_ref(native);
    s.ssl.emplace(native);
  }
  s.pool = std::make_unique<WorkerPool>(s.opts.min_workers, s.opts.max_workers, s.opts.worker_idle_exit);
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.state = Impl::State::kServing;
  asio::post(a.get_executor(), [&s] { s.DoAccept(); });
  for (auto& ioc : s.iocs) s.threads.emplace_back([&ioc = *ioc] { ioc.run(); });
  return Ok();
}

std::string Server::Addr() const { return FormatEndpoint(impl_->bound); }

uint16_t Server::Port() const { return impl_->bound.port(); }

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->state == Impl::State::kNew || impl_->state == Impl::State::kDone; });
}

Status Server::Shutdown(base::Duration grace) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::unique_lock lock(s.mu);
    if (s.state == Impl::State::kNew) {
      s.state = Impl::State::kDone;
      s.cv.notify_all();
      return Ok();
    }
    if (s.state != Impl::State::kServing) {
      s.cv.wait(lock, [&] { return s.state == Impl::State::kDone; });
      return s.shutdown_result;
    }
    s.state = Impl::State::kShuttingDown;
    s.draining = true;
    for (auto& [id, w] : s.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(s.acceptor->get_executor(), [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
    s.retry_timer->cancel();
  });
  for (auto& c : live) c->Drain();
  live.clear();

  Status result;
  {
    std::unique_lock lock(s.mu);
    auto deadline = SteadyClock::now() + grace.chrono();
    if (!s.cv.wait_until(lock, deadline, [&] { return s.http_conns == 0; })) {
      result = Error(StrCat("shutdown: ", s.http_conns, " connections cut after ", grace.String()));
    }
    for (auto& [id, w] : s.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Cut();
  live.clear();
  // Handlers still running finish here; their answers find the connection cut.
  s.pool->Stop();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.conns.empty(); });
  }
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();

  std::lock_guard lock(s.mu);
  s.state = Impl::State::kDone;
  s.shutdown_result = result;
  s.cv.notify_all();
  return result;
}

}  // namespace kovrin::adapter::httpapi
