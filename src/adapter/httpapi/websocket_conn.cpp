// A WebSocket session after the upgrade. Reads and writes run on the
// connection's I/O thread; callers on worker threads post to it and wait.
// The I/O thread reads ahead into an inbox (bounded: it pauses while the
// inbox holds kInboxMessages messages or kInboxBytes bytes), so a session
// that is busy finds the next message waiting instead of asking the I/O
// thread for each, and pings are answered while the session works.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "adapter/httpapi/server_internal.h"
#include "adapter/httpapi/websocket.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi::detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using base::StrCat;

// The handshake as Beast's accept reads it.
http::request<http::empty_body> HandshakeMessage(const Request& r) {
  http::request<http::empty_body> m;
  m.method_string(r.method);
  m.target(r.target);
  m.version(static_cast<unsigned>(r.version));
  for (const auto& [name, value] : r.headers) m.insert(name, value);
  return m;
}

template <class Stream>
class WsConn final : public WebSocketConn, public ConnBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Server::Impl& srv, Stream&& stream, std::string remote)
      : srv_(srv), ws_(std::move(stream)), remote_(std::move(remote)) {}
  ~WsConn() override {
    if (registered_) srv_.Unregister(id_, false);
  }

  void Start(const Request& handshake, std::shared_ptr<WebSocketUpgrade> upgrade) {
    if (!srv_.Register(this->shared_from_this(), false, id_)) return;
    registered_ = true;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_.opts.write_timeout.chrono();
    if (upgrade->idle_timeout > base::Duration()) {
      // Beast's timer runs in steps of half its idle time, restarted when a
      // message has been read: a ping at a step that finds something come
      // since the step before, the end at one that finds nothing. A pong
      // does not restart the steps, so after a late pong the end could come
      // after barely half of Beast's idle time; twice ours makes every end
      // follow at least one whole idle time-out of silence.
      t.idle_timeout = (upgrade->idle_timeout * 2).chrono();
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
    ws_.read_message_max(upgrade->max_message_bytes);
    ws_.auto_fragment(false);
    req_ = HandshakeMessage(handshake);
    ws_.async_accept(*req_, Guard([upgrade](WsConn& c, error_code ec) mutable {
      c.req_.reset();
      if (ec) return c.Close();
      c.ReadAhead();
      auto self = c.shared_from_this();
      auto task = [self, upgrade]() {
        Guarded([&] { upgrade->session(*self); },
                [&](std::string_view what) noexcept { self->srv_.ReportException("websocket session", what); });
        self->Close();
      };
      if (!c.srv_.pool->Submit(std::move(task))) c.Close();
    }));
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
      asio::post(ws_.get_executor(), Guard([](WsConn& c) { c.ReadAhead(); }));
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
    asio::post(ws_.get_executor(), Guard([cb = std::move(on_message)](WsConn& c) mutable {
                 std::deque<std::string> queued;
                 bool resume;
                 {
                   std::lock_guard lock(c.mu_);
                   queued.swap(c.inbox_);
                   c.inbox_bytes_ = 0;
                   resume = c.paused_;
                   c.paused_ = false;
                 }
                 c.on_message_ = std::move(cb);
                 for (auto& m : queued) {
                   {
                     std::lock_guard lock(c.mu_);
                     if (c.closed_) break;
                   }
                   c.on_message_(std::move(m));
                 }
                 if (resume) c.ReadAhead();
               }));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_error_ || closed_; });
    Error why(closed_ && !read_error_ ? std::string("websocket: use of closed connection") : *read_error_);
    lock.unlock();
    // No call of `on_message` may follow the return: its owner goes away.
    auto op = std::make_shared<Op>();
    asio::post(ws_.get_executor(), Guard([op](WsConn& c) {
                 c.on_message_ = nullptr;
                 c.Complete(op, {}, {});
               }));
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
    asio::post(ws_.get_executor(), Guard([w = Write{std::move(text), false, 0, nullptr}](WsConn& c) mutable {
                 if (c.cut_) return;
                 c.writes_.push_back(std::move(w));
                 if (!c.writing_) c.DoWrite();
               }));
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
    asio::post(ws_.get_executor(), Guard([](WsConn& c) { c.CutNow(); }));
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
    std::shared_ptr<Op> op;  // none for SendText: nobody waits for the frame
  };

  // A completion handler (or posted task) that runs `step(conn, args...)`
  // with the connection kept alive and an exception failing it.
  template <class F>
  auto Guard(F step) {
    return [self = this->shared_from_this(), step = std::move(step)](auto&&... args) mutable {
      Guarded([&] { step(*self, std::forward<decltype(args)>(args)...); },
              [&](std::string_view what) noexcept { self->Fail(what); });
    };
  }

  // After an exception on the I/O thread: the connection is cut and every
  // caller waiting on it is released with an error.
  void Fail(std::string_view what) noexcept {
    srv_.ReportException("websocket connection", what);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (!read_error_) read_error_ = "websocket: use of closed connection";
      cv_.notify_all();
    }
    CutNow();
  }

  Status Enqueue(std::string payload, bool close, uint16_t code, base::Duration timeout) {
    auto op = std::make_shared<Op>();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("websocket: use of closed connection");
    }
    asio::post(ws_.get_executor(), Guard([w = Write{std::move(payload), close, code, op}](WsConn& c) mutable {
                 if (c.cut_) return c.Complete(w.op, asio::error::operation_aborted, {});
                 c.writes_.push_back(std::move(w));
                 if (!c.writing_) c.DoWrite();
               }));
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
    auto done = Guard([](WsConn& c, error_code ec, size_t = 0) { c.OnWrite(ec); });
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
    writing_ = false;
    if (writes_.empty()) return;
    Write w = std::move(writes_.front());
    writes_.pop_front();
    if (w.op) Complete(w.op, ec, {});
    if (ec || cut_) {
      FailQueued();
      // Nobody may wait for a sent frame: the end of the connection reports it.
      if (ec && !cut_) CutNow();
      return;
    }
    if (!writes_.empty()) DoWrite();
  }

  // Releases every queued write with an error. The one being written stays
  // queued until it completes: the write in flight still reads its bytes.
  void FailQueued() noexcept {
    for (const Write& w : writes_) {
      if (w.op) Complete(w.op, asio::error::operation_aborted, {});
    }
    const size_t keep = writing_ ? 1 : 0;
    while (writes_.size() > keep) writes_.pop_back();
  }

  // On the I/O thread: the next message into the inbox (or to ReadEach's
  // callback), until the inbox is full, a read fails or the connection is cut.
  void ReadAhead() {
    if (cut_) return SetReadError("websocket: use of closed connection");
    ws_.async_read(rbuf_, Guard([](WsConn& c, error_code ec, size_t) {
                     if (ec) {
                       std::string text = StrCat("websocket: ", ec.message());
                       if (ec == websocket::error::closed) {
                         const auto& r = c.ws_.reason();
                         text = StrCat("websocket: close ", static_cast<int>(r.code));
                         if (!r.reason.empty()) text += StrCat(": ", std::string_view(r.reason.data(), r.reason.size()));
                       }
                       return c.SetReadError(std::move(text));
                     }
                     std::string data = beast::buffers_to_string(c.rbuf_.data());
                     c.rbuf_.clear();
                     if (c.on_message_) {
                       {
                         std::lock_guard lock(c.mu_);
                         if (c.closed_) return;  // closed, maybe by the previous message's handler
                       }
                       c.on_message_(std::move(data));
                       return c.ReadAhead();
                     }
                     bool more;
                     {
                       std::lock_guard lock(c.mu_);
                       c.inbox_bytes_ += data.size();
                       c.inbox_.push_back(std::move(data));
                       more = c.inbox_.size() < kInboxMessages && c.inbox_bytes_ < kInboxBytes;
                       c.paused_ = !more;
                       c.cv_.notify_all();
                     }
                     if (more) c.ReadAhead();
                   }));
  }

  void SetReadError(std::string text) {
    std::lock_guard lock(mu_);
    if (!read_error_) read_error_ = std::move(text);
    cv_.notify_all();
  }

  void CutNow() noexcept {
    cut_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    FailQueued();
  }

  // The first completion of an op counts; later ones (after a failure) are
  // dropped, so a caller reading the result never races a second writer.
  void Complete(const std::shared_ptr<Op>& op, error_code ec, std::string data, std::string text = {}) noexcept {
    std::lock_guard lock(mu_);
    if (op->done) return;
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

  Server::Impl& srv_;
  websocket::stream<Stream> ws_;
  const std::string remote_;
  uint64_t id_ = 0;
  bool registered_ = false;

  // On the I/O thread only.
  std::function<void(std::string)> on_message_;  // set by ReadEach: messages go there, not to the inbox
  std::optional<http::request<http::empty_body>> req_;  // the handshake request, until accepted
  beast::flat_buffer rbuf_;
  std::deque<Write> writes_;
  bool writing_ = false;
  bool cut_ = false;

  static constexpr size_t kInboxMessages = 256;
  static constexpr size_t kInboxBytes = 4 << 20;

  std::mutex mu_;
  std::condition_variable cv_;  // an Op completed, a message came, the reading ended
  bool closed_ = false;         // guarded by mu_
  bool reading_ = false;        // guarded by mu_: a ReadMessage or ReadEach waits
  std::deque<std::string> inbox_;  // guarded by mu_: messages read ahead
  size_t inbox_bytes_ = 0;         // guarded by mu_
  bool paused_ = false;            // guarded by mu_: the read-ahead waits for room in the inbox
  std::optional<std::string> read_error_;  // guarded by mu_: why reading ended
};

template <class Stream>
void Start(Server::Impl& srv, Stream&& stream, std::string remote, Request handshake,
           std::shared_ptr<WebSocketUpgrade> upgrade) {
  auto ws = std::make_shared<WsConn<Stream>>(srv, std::move(stream), std::move(remote));
  ws->Start(handshake, std::move(upgrade));
}

}  // namespace

void StartWebSocket(Server::Impl& srv, PlainStream&& stream, std::string remote, Request handshake,
                    std::shared_ptr<WebSocketUpgrade> upgrade) {
  Start(srv, std::move(stream), std::move(remote), std::move(handshake), std::move(upgrade));
}

void StartWebSocket(Server::Impl& srv, TLSStream&& stream, std::string remote, Request handshake,
                    std::shared_ptr<WebSocketUpgrade> upgrade) {
  Start(srv, std::move(stream), std::move(remote), std::move(handshake), std::move(upgrade));
}

}  // namespace kovrin::adapter::httpapi::detail
