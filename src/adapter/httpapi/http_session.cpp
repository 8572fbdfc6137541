// One HTTP connection, in Beast's asynchronous session shape: read a
// request, hand it to a worker, write the answer the worker serialized,
// read the next. A request that the server's BlockingCheck says never
// blocks is not handed over: the I/O thread builds it, runs the handler and
// writes the answer itself, as it writes any other. On a plain connection an
// answer is first sent at once, without waiting; only what the socket does
// not take is left to an asynchronous write. Everything but the
// handlers on the pool runs on the connection's I/O thread, with one
// exception: on a plain connection the worker that made a
// ready answer sends it itself and starts the read of the next request, so
// that neither the client nor the next request waits for the I/O thread to
// wake (on a busy server those wakes are most of a small request's time).
// While the handler runs no operation is pending on the socket, so only the
// posted Drain and Cut can touch the session at the same time; they, the
// worker's part and closing the socket hold `own_mu_`, so the worker never
// sends on a closed or reused descriptor. The read the worker starts
// completes on the I/O thread, and the worker touches nothing after it.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "adapter/httpapi/answer.h"
#include "adapter/httpapi/request_reader.h"
#include "adapter/httpapi/server_internal.h"
#include "adapter/httpapi/tls.h"

namespace kovrin::adapter::httpapi::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What a keep-alive connection reads into while it waits for its next
// request: most request heads fit, so the wait and the head cost one read.
constexpr size_t kIdleReadBytes = 512;
// The most one read takes while a request arrives.
constexpr size_t kReadBytes = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);  // how long an unread body is drained before closing
constexpr size_t kLingerMaxBytes = 4 << 20;
constexpr auto kTLSShutdown = std::chrono::seconds(1);
constexpr std::string_view kText = "text/plain; charset=utf-8";
// How long a worker that has answered waits for the connection's next
// request, and how seldom it does after misses (once in 2^6 requests).
constexpr auto kPollNext = std::chrono::microseconds(50);
constexpr unsigned kMaxPollBackoff = 6;

template <class Stream>
class Session final : public ConnBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl& srv, Socket&& socket, std::string remote)
      : srv_(srv),
        stream_(MakeStream(srv, std::move(socket))),
        executor_(beast::get_lowest_layer(stream_).get_executor()),
        remote_(std::move(remote)),
        reader_(srv.opts.max_header_bytes, srv.opts.max_body_bytes),
        timer_(executor_) {}
  ~Session() override {
    if (detached_fd_ >= 0) ::close(detached_fd_);
    if (registered_) srv_.Unregister(id_, true);
  }

  void Start() {
    if (!srv_.Register(this->shared_from_this(), true, id_)) return;
    registered_ = true;
    asio::dispatch(executor_, Guard([](Session& s) { s.Begin(); }));
  }

  void Drain() override {
    asio::post(executor_, Guard([](Session& s) {
                 std::lock_guard lock(s.own_mu_);
                 if (s.upgraded_) return;
                 s.drain_ = true;
                 if (s.phase_ == Phase::kIdle || s.phase_ == Phase::kHandshake) s.Lowest().cancel();
               }));
  }

  void Cut() override {
    asio::post(executor_, Guard([](Session& s) {
                 if (s.upgraded_) return;
                 s.CloseSocket();
               }));
  }

 private:
  // kParked: the handler deferred its answer; the connection waits for it
  // and watches for the client's end.
  enum class Phase { kHandshake, kIdle, kReading, kHandling, kParked, kWriting, kClosing };

  static Stream MakeStream(Server::Impl& srv, Socket&& socket) {
    if constexpr (kIsTLS<Stream>) {
      return Stream(std::move(socket), *srv.ssl);
    } else {
      return Stream(std::move(socket));
    }
  }
  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }
  // What requests are read from and answers written to: the TLS stream, or
  // the plain socket itself, past its stream, whose own per-operation
  // time-outs are never set (the session keeps one of its own, below).
  decltype(auto) IO() {
    if constexpr (kIsTLS<Stream>) {
      return (stream_);
    } else {
      return (Lowest().socket());
    }
  }

  // ---- the time-out
  //
  // One deadline for what the connection waits for now: the TLS handshake,
  // the next request, the rest of this one, a deferred answer, the writing
  // of the answer, the end of a close. Past it the socket is closed, which
  // ends the operation under way with an error (as Beast's own time-outs
  // do). Moving the deadline is a store: the timer is armed only for a
  // deadline earlier than the time it waits for, and when it fires before
  // the deadline (which has moved on since) it waits again, at most the
  // server's shortest time-out ahead, so that the deadlines set meanwhile
  // are rarely earlier. A busy keep-alive connection so arms its timer about
  // once per shortest time-out, not for each read and write: setting a
  // timer costs two trips through the I/O thread's timer queue and its
  // lock, and its cancellation a handler run.
  void SetDeadline(SteadyClock::time_point d) {
    deadline_ = d;
    if (d < armed_) Arm(d);
  }
  // Nothing is due: the timer, if it waits, finds nothing when it fires.
  void ClearDeadline() { deadline_ = SteadyClock::time_point::max(); }

  void Arm(SteadyClock::time_point at) {
    armed_ = at;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);  // a wait under way ends with operation_aborted
    // A weak reference: a closed connection is not kept for its timer,
    // whose destruction ends the wait.
    std::weak_ptr<Session> weak = this->shared_from_this();
    timer_.async_wait([weak = std::move(weak), gen](error_code ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      Guarded([&] { s->OnTimer(gen); }, [&](std::string_view what) noexcept { s->Fail(what); });
    });
  }

  void OnTimer(uint64_t gen) {
    {
      std::lock_guard lock(own_mu_);
      if (gen != timer_gen_ || upgraded_) return;
      armed_ = SteadyClock::time_point::max();
      if (deadline_ == SteadyClock::time_point::max()) return;
      const auto now = SteadyClock::now();
      if (now < deadline_) return Arm(std::min(deadline_, now + srv_.TimeoutStep()));
    }
    CloseSocket();
  }

  // A completion handler (or posted task) that runs `step(session, args...)`
  // with the session kept alive and an exception failing the connection.
  template <class F>
  auto Guard(F step) {
    return [self = this->shared_from_this(), step = std::move(step)](auto&&... args) mutable {
      Guarded([&] { step(*self, std::forward<decltype(args)>(args)...); },
              [&](std::string_view what) noexcept { self->Fail(what); });
    };
  }

  void Fail(std::string_view what) noexcept {
    srv_.ReportException("http connection", what);
    phase_ = Phase::kClosing;
    if (!upgraded_) CloseSocket();
  }

  void CloseSocket() noexcept {
    CancelParked();
    error_code ignored;
    std::lock_guard lock(own_mu_);
    cut_ = true;
    if (detached_fd_ >= 0) {
      ::shutdown(detached_fd_, SHUT_RDWR);
      ::close(detached_fd_);
      detached_fd_ = -1;
      return;
    }
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  void Begin() {
    if constexpr (kIsTLS<Stream>) {
      phase_ = Phase::kHandshake;
      SetDeadline(SteadyClock::now() + srv_.opts.read_timeout.chrono());
      stream_.async_handshake(
          asio::ssl::stream_base::server, Guard([](Session& s, error_code ec) {
            if (ec) return s.Close();
            // A TLS-ALPN-01 validation ends with the handshake.
            const unsigned char* proto = nullptr;
            unsigned int proto_len = 0;
            SSL_get0_alpn_selected(s.stream_.native_handle(), &proto, &proto_len);
            if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == kACMETLSProtocol) {
              return s.Close();
            }
            // Read once here: the certificate does not change while
            // the connection lives, and workers only read the copy.
            s.client_cn_ = VerifiedPeerCommonName(s.stream_.native_handle());
            s.DoRead();
          }));
    } else {
      DoRead();
    }
  }

  void DoRead() {
    Attach();
    if (drain_ || cut_ || srv_.draining) return Close();
    if (!first_ && buffer_.size() == 0) {
      // Waiting for the next request holds a small buffer at most: 10,000
      // idle keep-alive connections should cost their sockets and little
      // else. One grown for a large head or body is given back.
      if (buffer_.capacity() > kIdleReadBytes) buffer_.shrink_to_fit();
      phase_ = Phase::kIdle;
      SetDeadline(SteadyClock::now() + srv_.opts.idle_timeout.chrono());
      IO().async_read_some(buffer_.prepare(kIdleReadBytes), Guard([](Session& s, error_code ec, size_t n) {
                                if (ec || n == 0) return s.Close();
                                s.buffer_.commit(n);
                                s.ReadRequest();
                              }));
      return;
    }
    ReadRequest();
  }

  // `here`: set by a worker that reads the next request of the connection
  // it has just answered; a request read whole goes there instead of to
  // the pool (see ContinueOnWorker).
  void ReadRequest(std::optional<ParsedRequest>* here = nullptr) {
    reader_.Begin();
    phase_ = Phase::kReading;
    first_ = false;
    SetDeadline(SteadyClock::now() + srv_.opts.read_timeout.chrono());
    Parse(here);
  }

  // Gives the parser what has been read; a head is most often in the
  // buffer already, read while waiting.
  void Parse(std::optional<ParsedRequest>* here = nullptr) {
    auto data = buffer_.data();
    buffer_.consume(reader_.Put(std::string_view(static_cast<const char*>(data.data()), data.size())));
    switch (reader_.step()) {
      case RequestReader::Step::kNeedMore:
        return ReadMore();
      case RequestReader::Step::kHead:
        return OnHead(here);
      case RequestReader::Step::kDone:
        // The handler's time is not bounded here: the answer, once there,
        // is due by the write deadline.
        ClearDeadline();
        if (here != nullptr) {
          phase_ = Phase::kHandling;
          *here = reader_.Release();
          return;
        }
        return Dispatch();
      case RequestReader::Step::kRefused:
        return WriteOwnAnswer(reader_.refusal());
    }
  }

  void ReadMore() {
    if (!Attach()) return;
    IO().async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBytes)),
                         Guard([](Session& s, error_code ec, size_t n) {
                              if (ec) return s.Close();  // end of stream, time-out, reset, cancelled
                              s.buffer_.commit(n);
                              s.Parse();
                            }));
  }

  void OnHead(std::optional<ParsedRequest>* here) {
    write_deadline_ = SteadyClock::now() + srv_.opts.write_timeout.chrono();
    if (!reader_.expects_continue()) return Parse(here);
    if (!Attach()) return;
    asio::async_write(IO(), asio::buffer(ContinueAnswer()), Guard([](Session& s, error_code ec, size_t) {
                        if (ec) return s.Close();
                        s.Parse();
                      }));
  }

  // A request read whole, on the I/O thread: handled here when the server's
  // check says it never blocks, else on a worker.
  void Dispatch() {
    phase_ = Phase::kHandling;
    if (!srv_.blocking) return ToPool(reader_.Release());
    Prepared p = Prepare(reader_.Release());
    if (p.built.kind == BuiltRequest::Kind::kServe && srv_.MayBlock(p.built.request)) return ToPool(std::move(p));
    OnAnswer(Safely("http connection", [&] { return Serve(std::move(p)); }));
  }

  // Hands the request (a ParsedRequest, or one Prepared on the I/O thread)
  // to a worker, which serves it and, on a plain connection, the requests
  // that follow it at once (ContinueOnWorker).
  template <class Msg>
  void ToPool(Msg first) {
    auto self = this->shared_from_this();
    bool queued = srv_.pool->Submit([self, first = std::move(first)]() mutable {
      Answer a = self->Safely("http worker", [&] { return self->Serve(std::move(first)); });
      for (;;) {
        std::optional<ParsedRequest> next;
        if (self->ContinueOnWorker(a, next)) {
          if (!next) return;
          a = self->Safely("http worker", [&] { return self->Serve(std::move(*next)); });
          continue;
        }
        {
          std::lock_guard lock(self->own_mu_);
          self->Attach();
        }
        Guarded(
            [&] {
              asio::post(self->executor_,
                         self->Guard([a = std::move(a)](Session& s) mutable { s.OnAnswer(std::move(a)); }));
            },
            [&](std::string_view what) noexcept { self->srv_.ReportException("http worker", what); });
        return;
      }
    });
    if (!queued) Close();
  }

  // `serve()`'s answer; an exception is logged (`where`) and drops the
  // connection without an answer.
  template <class F>
  Answer Safely(std::string_view where, F&& serve) noexcept {
    Answer a;
    Guarded([&] { a = serve(); },
            [&](std::string_view what) noexcept {
              srv_.ReportException(where, what);
              a.abort = true;
              a.upgrade.reset();
            });
    return a;
  }

  // A request as the handler gets it, and how its answer is framed.
  struct Prepared {
    BuiltRequest built;
    int version = 11;
    bool keep_alive = false;
  };

  Prepared Prepare(ParsedRequest&& msg) {
    Prepared p;
    p.version = msg.version;
    p.keep_alive = msg.keep_alive;
    BuildRequest(std::move(msg), remote_, kIsTLS<Stream>, p.built);
    p.built.request.tls_client_cn = client_cn_;
    return p;
  }

  Answer Serve(ParsedRequest&& msg) { return Serve(Prepare(std::move(msg))); }

  // The handler and the answer's bytes, on a worker or (for a request that
  // never blocks) the I/O thread. Reads only what does not change while the
  // connection lives, and the server's draining flag.
  Answer Serve(Prepared&& p) {
    Answer a;
    a.version = p.version;
    const bool keep_alive = p.keep_alive;
    switch (p.built.kind) {
      case BuiltRequest::Kind::kBad:
        SerializeOwnAnswer(a, 400, kText, p.built.bad);
        return a;
      case BuiltRequest::Kind::kOptionsStar:
        SerializeResponse(Response(), false, !keep_alive || srv_.draining, a);
        return a;
      case BuiltRequest::Kind::kServe:
        break;
    }
    Request& req = p.built.request;
    const bool head = req.method == "HEAD";
    Response res = srv_.RunHandler(req);
    if (res.abort) {
      a.abort = true;
      return a;
    }
    if (res.upgrade) {
      a.upgrade = std::move(res.upgrade);
      a.handshake = std::move(req);
      return a;
    }
    if (res.deferred) {
      a.deferred = std::move(res.deferred);
      a.head_request = head;
      a.keep_alive = keep_alive;
      return a;
    }
    SerializeResponse(res, head, !keep_alive || srv_.draining, a);
    return a;
  }

  // On the worker, for a ready answer on a plain connection: sends as much
  // of it as the socket takes without waiting and drops that from
  // `a.bytes`; when all of it went and the connection stays open, starts the
  // read of the next request too and returns true. Otherwise the I/O thread
  // goes on with what is left. Not while the server drains (the I/O thread
  // then marks the answer closing) and never on TLS, whose stream state
  // stays on the I/O thread.
  bool ContinueOnWorker(Answer& a, std::optional<ParsedRequest>& next) noexcept {
    if constexpr (kIsTLS<Stream>) {
      static_cast<void>(a);
      static_cast<void>(next);
      return false;
    } else {
      if (a.abort || a.upgrade || a.deferred || a.bytes.empty() || srv_.draining) return false;
      std::lock_guard lock(own_mu_);
      const int fd = detached_fd_ >= 0 ? detached_fd_ : Lowest().socket().native_handle();
      if (drain_ || cut_ || fd < 0) return false;
      a.sent = SendNow(fd, a.bytes) > 0;
      if (!a.bytes.empty() || a.close) return false;
      // A read that could not be started, or a request not read whole (out
      // of memory), fails the connection on the I/O thread.
      bool reading = false;
      Guarded(
          [&] {
            if (AwaitNextHere(fd)) {
              // Nothing of the session is touched after this: when the
              // request is not whole, the read of the rest is under way.
              ReadRequest(&next);
              if (next) Detach();
            } else {
              DoRead();
            }
            reading = true;
          },
          [&](std::string_view what) noexcept {
            srv_.ReportException("http worker", what);
            a.abort = true;
          });
      return reading;
    }
  }

  // On the worker, the answer sent: whether the next request has begun to
  // come. Waits a few microseconds for it, as a client on the same host or
  // a fast network sends it, and reads what came into the buffer. A
  // connection whose client was not that quick waits less often, twice as
  // seldom after each miss.
  bool AwaitNextHere(int fd) {
    if (buffer_.size() > 0) return true;  // sent with the last one
    if (skip_polls_ > 0) {
      --skip_polls_;
      return false;
    }
    if (!srv_.TakePollSlot()) return false;
    if (buffer_.capacity() > kIdleReadBytes) buffer_.shrink_to_fit();
    const auto until = SteadyClock::now() + kPollNext;
    ssize_t n = -1;
    for (;;) {
      auto room = buffer_.prepare(kIdleReadBytes);
      n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (SteadyClock::now() >= until) break;
      for (int i = 0; i < 16; ++i) CPURelax();
    }
    srv_.GivePollSlot();
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      poll_misses_ = 0;
      return true;
    }
    // Missed (or the client has gone, which the I/O thread's read sees).
    if (poll_misses_ < kMaxPollBackoff) ++poll_misses_;
    skip_polls_ = (1u << poll_misses_) - 1;
    return false;
  }

  // While a worker serves the connection's requests one after the other
  // itself, the socket is out of its I/O thread's epoll set: each request
  // that came would otherwise wake that thread for nothing (it has no
  // operation pending), a wake that the sender of the request pays for. The
  // descriptor is then `detached_fd_` and the stream's socket is closed; the
  // worker puts it back before anything else of the session may run on the
  // I/O thread, and before it starts an operation there. Both need own_mu_
  // held (or the session to themselves, as the I/O thread has it whenever
  // the socket is attached).
  void Detach() noexcept {
    if constexpr (!kIsTLS<Stream>) {
      if (detached_fd_ >= 0) return;
      error_code ec;
      const int fd = Lowest().socket().release(ec);
      if (!ec) detached_fd_ = fd;
    }
  }

  // False when the socket could not be put back: it is then closed and the
  // connection cut. An accepted socket has its listener's protocol.
  bool Attach() noexcept {
    if (detached_fd_ < 0) return true;
    const int fd = detached_fd_;
    detached_fd_ = -1;
    error_code ec;
    Lowest().socket().assign(srv_.bound.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      cut_ = true;
      return false;
    }
    return true;
  }

  void OnAnswer(Answer a) {
    if (cut_) return;
    if (a.abort) return Close();
    if (a.upgrade) {
      if (!a.upgrade->session || !a.handshake) return Close();
      ClearDeadline();
      error_code ignored;
      timer_.cancel(ignored);
      upgraded_ = true;  // stream_ is moved-from from here on
      StartWebSocket(srv_, std::move(stream_), remote_, std::move(*a.handshake), std::move(a.upgrade));
      return;  // this session ends here; the WebSocket has the socket
    }
    if (a.deferred) return Park(std::move(a));
    WriteAnswer(std::move(a));
  }

  void WriteAnswer(Answer a) {
    // The shutdown began while the handler ran: the answer says so, unless
    // the worker has begun to send it, which it does only before.
    if ((drain_ || srv_.draining) && !a.sent) MarkClosing(a);
    const bool close = a.close;
    if (a.bytes.empty()) {
      if (close) return Close();
      return DoRead();
    }
    if constexpr (!kIsTLS<Stream>) {
      // Most answers fit the socket's buffer: sent here, the answer costs
      // no write operation and no trip of its completion through the I/O
      // thread's queue. What does not fit is written as usual.
      SendNow(Lowest().socket().native_handle(), a.bytes);
      if (a.bytes.empty()) {
        if (close) return Close();
        return DoRead();
      }
    }
    out_ = std::move(a.bytes);
    phase_ = Phase::kWriting;
    SetDeadline(write_deadline_);
    asio::async_write(IO(), asio::buffer(out_), Guard([close](Session& s, error_code ec, size_t) {
                        std::string().swap(s.out_);
                        if (ec || close) return s.Close();
                        s.DoRead();
                      }));
  }

  // Sends as much of `bytes` as the socket `fd` takes without waiting,
  // drops that from it and returns how much it was. The socket being full
  // or failing is left for the write that follows to find out.
  static size_t SendNow(int fd, std::string& bytes) noexcept {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    bytes.erase(0, off);
    return off;
  }

  // ---- deferred answers

  void Park(Answer a) {
    phase_ = Phase::kParked;
    parked_ = std::move(a.deferred);
    parked_head_ = a.head_request;
    parked_keep_alive_ = a.keep_alive;
    parked_version_ = a.version;
    // The answer is due by the write deadline, as any handler's: a request
    // that nobody answers does not stay parked for ever (the time-out
    // closes the socket, which cancels it).
    SetDeadline(write_deadline_);
    std::weak_ptr<Session> weak = this->shared_from_this();
    DeferredAccess::Attach(*parked_, [weak, executor = executor_](Response res) {
      auto s = weak.lock();
      if (!s) return;
      asio::post(executor, s->Guard([res = std::move(res)](Session& self) mutable { self.Unpark(std::move(res)); }));
    });
    Watch();
  }

  // Waits for the socket to become readable while parked: the client closed
  // its end, reset the connection, or sent more (the next request, a TLS
  // alert), which is read into the buffer for later.
  void Watch() {
    if (phase_ != Phase::kParked || buffer_.size() >= srv_.opts.max_header_bytes) return;
    const uint64_t gen = ++watch_gen_;
    watching_ = true;
    Lowest().socket().async_wait(tcp::socket::wait_read, Guard([gen](Session& s, error_code ec) {
                                   if (gen != s.watch_gen_) return;
                                   s.watching_ = false;
                                   if (s.phase_ != Phase::kParked) return;
                                   if (ec) return s.CloseSocket();
                                   char c = 0;
                                   const ssize_t n =
                                       ::recv(s.Lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                                   if (n == 0) return s.CloseSocket();  // the client closed its end
                                   if (n < 0) {
                                     if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return s.Watch();
                                     return s.CloseSocket();
                                   }
                                   s.WatchRead();
                                 }));
  }

  void WatchRead() {
    watch_read_ = true;
    IO().async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBytes)),
                         Guard([](Session& s, error_code ec, size_t n) {
                              s.watch_read_ = false;
                              if (ec) return s.CloseSocket();  // a close_notify, the end, a reset
                              s.buffer_.commit(n);
                              if (s.ready_) {
                                Response res = std::move(*s.ready_);
                                s.ready_.reset();
                                return s.Unpark(std::move(res));
                              }
                              s.Watch();
                            }));
  }

  // The deferred answer has come (on the I/O thread).
  void Unpark(Response res) {
    if (phase_ != Phase::kParked || cut_) return;
    if (watch_read_) {
      ready_ = std::move(res);  // written once the read under way has ended
      return;
    }
    if (watching_) {
      ++watch_gen_;
      watching_ = false;
      error_code ignored;
      Lowest().socket().cancel(ignored);
    }
    parked_.reset();
    phase_ = Phase::kHandling;
    if (res.abort) return Close();
    Answer a;
    a.version = parked_version_;
    SerializeResponse(res, parked_head_, !parked_keep_alive_ || srv_.draining, a);
    WriteAnswer(std::move(a));
  }

  // The parked request will not be answered: the source is told.
  void CancelParked() noexcept {
    if (!parked_) return;
    auto d = std::move(parked_);
    parked_.reset();
    ready_.reset();
    if (phase_ == Phase::kParked) phase_ = Phase::kClosing;
    DeferredAccess::Cancel(*d);
  }

  // An answer of the server itself, after which the connection closes. The
  // rest of the request, which may still be on its way, is drained for a
  // while first, so that the client reads the answer instead of a reset.
  void WriteOwnAnswer(const Refusal& r) {
    if (!Attach()) return;
    Answer a;
    SerializeOwnAnswer(a, r.status, r.content_type, r.body);
    reader_.Reset();
    out_ = std::move(a.bytes);
    phase_ = Phase::kWriting;
    SetDeadline(SteadyClock::now() + srv_.opts.write_timeout.chrono());
    asio::async_write(IO(), asio::buffer(out_), Guard([](Session& s, error_code ec, size_t) {
                        std::string().swap(s.out_);
                        if (ec) return s.Close();
                        s.Linger();
                      }));
  }

  void Linger() {
    if constexpr (kIsTLS<Stream>) {
      Close();
    } else {
      phase_ = Phase::kClosing;
      error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      SetDeadline(SteadyClock::now() + kLinger);
      DrainSome();
    }
  }

  void DrainSome() {
    buffer_.clear();
    Lowest().socket().async_read_some(buffer_.prepare(16384), Guard([](Session& s, error_code ec, size_t n) {
                               s.lingered_ += n;
                               if (ec || s.cut_ || s.lingered_ > kLingerMaxBytes)
                                 return;  // the socket closes with the session
                               s.DrainSome();
                             }));
  }

  void Close() {
    if (phase_ == Phase::kClosing) return;
    phase_ = Phase::kClosing;
    if (cut_) return;
    if constexpr (kIsTLS<Stream>) {
      SetDeadline(SteadyClock::now() + kTLSShutdown);
      stream_.async_shutdown(Guard([](Session& s, error_code) {
        error_code ignored;
        s.Lowest().socket().close(ignored);
      }));
    } else {
      error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Server::Impl& srv_;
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
  RequestReader reader_;
  std::string out_;  // the answer being written
  // The worker's wait for the next request (AwaitNextHere).
  unsigned poll_misses_ = 0;
  unsigned skip_polls_ = 0;
  // Held by the worker's part, Drain, Cut and closing the socket (see the
  // top).
  std::mutex own_mu_;
  // The descriptor while the socket is out of the epoll set (Detach), else
  // -1; under own_mu_.
  int detached_fd_ = -1;
  Phase phase_ = Phase::kIdle;
  bool first_ = true;
  bool drain_ = false;                    // written under own_mu_
  bool cut_ = false;                      // written under own_mu_
  std::optional<std::string> client_cn_;  // set after the TLS handshake, before the first request
  size_t lingered_ = 0;
  // While parked: the answer awaited, how to frame it, the deadline's timer,
  // the watch on the socket (a wait, or a read of what the client sent).
  std::shared_ptr<DeferredAnswer> parked_;
  bool parked_head_ = false;
  bool parked_keep_alive_ = true;
  int parked_version_ = 11;
  bool watching_ = false;
  bool watch_read_ = false;
  uint64_t watch_gen_ = 0;
  std::optional<Response> ready_;  // came while the watch read was under way
  SteadyClock::time_point write_deadline_;
  // The time-out (SetDeadline): what the connection waits for is due by
  // deadline_ (max: nothing is); the timer waits until armed_ (max: it
  // does not wait) for the wait numbered timer_gen_. Touched by the I/O
  // thread while no worker has the session, else under own_mu_ (a worker
  // that goes on with the connection, the timer's own handler).
  asio::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point armed_ = SteadyClock::time_point::max();
  uint64_t timer_gen_ = 0;
};

}  // namespace

void StartHTTPSession(Server::Impl& srv, Socket socket, std::string remote) {
  if (srv.ssl) {
    std::make_shared<Session<TLSStream>>(srv, std::move(socket), std::move(remote))->Start();
  } else {
    std::make_shared<Session<PlainStream>>(srv, std::move(socket), std::move(remote))->Start();
  }
}

}  // namespace kovrin::adapter::httpapi::detail
