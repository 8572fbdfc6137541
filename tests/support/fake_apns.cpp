#include "support/fake_apns.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace kovrin::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "FakeApns: %s\n", what.c_str());
  std::abort();
}

constexpr std::string_view kDevicePrefix = "/3/device/";

// Asio keeps its own pointer in the SSL object's app data, so the connection
// is found through an index of its own.
int ConnIndex() {
  // The static is initialised once even with several threads, so Start and SelectH2 use the same
  // slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Names compare without case and the first match wins. A missing header and an empty one both give
// ""; HeaderCount tells them apart and also shows duplicates.
std::string ApnsRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

size_t ApnsRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += base::EqualFold(k, name) ? 1 : 0;
  return n;
}

// "/3/device/abc" gives "abc"; a path without the prefix gives "".
std::string ApnsRequest::Token() const {
  if (!path.starts_with(kDevicePrefix)) return {};
  return path.substr(kDevicePrefix.size());
}

// One I/O thread per io_context; a connection lives wholly on the context it
// was accepted for, so its nghttp2 session needs no lock.
struct FakeApns::Impl {
  explicit Impl(int threads) : tls(ssl::context::tls_server) {
    for (int i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // Without the guard, run() would return as soon as a context had nothing to do, and
      // connections posted to it later would never be served.
      guards.emplace_back(asio::make_work_guard(*contexts.back()));
    }
    // The acceptor lives on the first context, so its handlers, and the close in Stop, run on that
    // thread.
    acceptor.emplace(*contexts.front());
  }

  ssl::context tls;
  // Declared before the guards and the acceptor, which refer to the contexts and so must be
  // destroyed first.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  size_t next = 0;  // the context of the next connection; acceptor's thread only
  // Live connections per context, touched only on that context's thread.
  std::vector<std::vector<std::weak_ptr<Conn>>> live;
  // Lets a test call Stop itself and the destructor call it again.
  std::once_flag stopped;
};

class FakeApns::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(FakeApns* server, size_t ctx, uint64_t id, tcp::socket socket)
      : server_(server), ctx_(ctx), id_(id), tls_(std::move(socket), server->impl_->tls) {}

  ~Conn() {
    // The session exists only once the handshake is done; a connection that failed earlier has
    // none.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    // Must come before the handshake, because SelectH2 runs during it and finds the connection
    // through this slot. The pending handlers hold the shared pointer that keeps the connection
    // alive; the server's own list is weak.
    SSL_set_ex_data(tls_.native_handle(), ConnIndex(), this);
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->Close();
      self->OnHandshake();
    });
  }

  // Cuts the connection and ends every stall.
  void Close() {
    // Several pending handlers may each end in Close, so only the first call acts.
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      // A waiting timer's handler owns a reference to the connection; cancelling it lets the
      // connection go now instead of after the full delay.
      if (s->timer) s->timer->cancel();
    }
    boost::system::error_code ignored;
    // The socket is shut down beneath TLS, so the client sees the connection cut without a TLS
    // close or a GOAWAY.
    tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls_.lowest_layer().close(ignored);
  }

  void AddOffered(std::string protocol) { offered_.push_back(std::move(protocol)); }

  void ReleaseHeld() {
    if (closed_) return;
    for (const auto& [id, status] : held_) {
      // A stream the client has reset meanwhile is no longer found, and its entry is just dropped.
      if (Stream* s = Find(id)) Respond(id, *s, status);
    }
    held_.clear();
    Flush();
  }

 private:
  // Held by unique_ptr so that its address stays fixed: nghttp2 keeps a pointer to it while the
  // answer body is being sent.
  struct Stream {
    ApnsRequest request;
    std::string answer_body;
    size_t sent = 0;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void OnHandshake() {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    // SelectH2 is not called for a client that offers no ALPN at all. The length is then 0,
    // protocol_ stays empty, and the session still starts as HTTP/2.
    SSL_get0_alpn_selected(tls_.native_handle(), &alpn, &alpn_len);
    protocol_.assign(reinterpret_cast<const char*>(alpn), alpn_len);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    const int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Close();
    // The server's SETTINGS must be the first frame it sends, so they are queued before the first
    // Flush.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    Flush();
    Read();
  }

  // Only one read is pending at a time, so in_ can be reused. The callbacks run inside
  // nghttp2_session_mem_recv, and the Flush after it sends whatever they queued.
  void Read() {
    tls_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) return self->Close();
      if (nghttp2_session_mem_recv(self->session_, self->in_.data(), n) < 0) return self->Close();
      self->Flush();
      if (!self->Alive()) return self->Close();
      self->Read();
    });
  }

  bool Alive() const { return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0; }

  // Only one write runs at a time, since out_ must not change until it completes. A call made
  // meanwhile returns at once, and the completion handler calls Flush again to pick up what was
  // queued.
  void Flush() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      // The bytes are copied because nghttp2's pointer holds only until the next
      // nghttp2_session_mem_send.
      out_.insert(out_.end(), data, data + n);
      // Checked after the append, so a batch may pass the limit: 60000 bytes and then 9000 go out
      // as 69000, and the rest waits for the next round.
      if (out_.size() >= 65536) break;
    }
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(tls_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Flush();
      if (!self->Alive()) self->Close();
    });
  }

  Stream* Find(int32_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    // Only the headers that open a request make a Stream; trailers must not replace the one
    // already being filled.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->request.connection = c->id_;
    s->request.protocol = c->protocol_;
    s->request.alpn_offered = c->offered_;
    c->streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    Stream* s = c->Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    ApnsRequest& r = s->request;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":path") {
      r.path = std::move(v);
    } else if (n == ":scheme") {
      r.scheme = std::move(v);
    } else if (n == ":authority") {
      r.authority = std::move(v);
    } else {
      // Repeated fields are kept in order of arrival, which is what HeaderCount relies on.
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (Stream* s = c->Find(stream_id)) s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // A request is complete at END_STREAM, which sits on the HEADERS frame when there is no body
    // and otherwise usually on the last DATA frame.
    if (!end || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
    if (Stream* s = c->Find(frame->hd.stream_id)) c->OnRequest(frame->hd.stream_id, *s);
    return 0;
  }

  // Reached both after a finished answer and after a reset by the client, so a delayed answer may
  // still be waiting here.
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams_.find(stream_id);
    if (it != c->streams_.end()) {
      if (it->second->timer) it->second->timer->cancel();
      c->streams_.erase(it);
    }
    return 0;
  }

  // nghttp2 calls this while Flush collects frames. For the 27 bytes of
  // {"reason":"BadDeviceToken"} and a larger buffer, one call copies all 27 and sets EOF; with a
  // smaller buffer, `sent` carries the position to the next call.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s->answer_body.size() - s->sent);
    std::memcpy(buf, s->answer_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->answer_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The method is checked before the path, so a GET on any path gets 405, and only a POST under
  // the device prefix consults the token's answer.
  void OnRequest(int32_t stream_id, Stream& s) {
    ApnsAnswer answer;
    if (s.request.method != "POST") {
      answer = {405, "MethodNotAllowed", {}};
    } else if (!s.request.path.starts_with(kDevicePrefix)) {
      answer = {404, "BadPath", {}};
    } else {
      answer = server_->AnswerFor(s.request.Token());
    }
    // Recorded before anything is answered, so a test that has seen the answer also finds the
    // request. A held request is safe from a race too: ReleaseHeld is posted to this thread and
    // runs after held_ has its entry.
    server_->Record(s.request);
    if (!answer.reason.empty()) s.answer_body = StrCat(R"({"reason":")", answer.reason, R"("})");
    if (answer.hold) {
      held_.emplace_back(stream_id, answer.status);
      return;
    }
    if (answer.delay <= base::Duration()) {
      // No Flush is needed here, since Read flushes once the callbacks return. The timer below
      // runs outside Read and has to flush itself.
      Respond(stream_id, s, answer.status);
      return;
    }
    s.timer = std::make_unique<asio::steady_timer>(*server_->impl_->contexts[ctx_], answer.delay.chrono());
    s.timer->async_wait([self = shared_from_this(), stream_id, status = answer.status](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      // Looked up again by id, because the stream may have closed after the timer fired but before
      // this handler ran.
      if (Stream* st = self->Find(stream_id)) {
        self->Respond(stream_id, *st, status);
        self->Flush();
      }
    });
  }

  // Only queues the answer; the caller sees to the Flush. The name and value strings may be locals
  // because nghttp2 copies them, but the Stream must live until its body has been read.
  void Respond(int32_t stream_id, Stream& s, int status) {
    const std::string code = StrCat(status);
    char apns_id_text[40];
    // The id is unique per connection and stream: connection 3, stream 5 gives 3 * 1000000 + 5 =
    // 3000005, so the text ends in "000003000005".
    std::snprintf(apns_id_text, sizeof(apns_id_text), "00000000-0000-4000-8000-%012llu",
                  static_cast<unsigned long long>(id_ * 1000000 + static_cast<uint64_t>(stream_id)));
    const std::string apns_id = apns_id_text;
    const std::string length = StrCat(s.answer_body.size());
    auto nv = [](std::string_view n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> fields = {nv(":status", code), nv("apns-id", apns_id)};
    static const std::string kJSON = "application/json";
    if (!s.answer_body.empty()) {
      fields.push_back(nv("content-type", kJSON));
      fields.push_back(nv("content-length", length));
    }
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = &ReadBody;
    // With no body the provider is null, and the HEADERS frame itself ends the stream.
    nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                            s.answer_body.empty() ? nullptr : &body);
  }

  FakeApns* server_;
  size_t ctx_;
  uint64_t id_;
  ssl::stream<tcp::socket> tls_;
  nghttp2_session* session_ = nullptr;
  std::array<uint8_t, 16384> in_{};
  std::vector<uint8_t> out_;
  bool writing_ = false;
  bool closed_ = false;
  std::string protocol_;
  std::vector<std::string> offered_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::pair<int32_t, int>> held_;  // stream id, status
};

namespace {

// ALPN: "h2" or nothing. Records what the client offered on its connection.
int SelectH2(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  auto* conn = static_cast<FakeApns::Conn*>(SSL_get_ex_data(ssl, ConnIndex()));
  bool h2 = false;
  // The offer is a list of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), i goes 0, 3,
  // 12. The loop goes on after "h2" so that the whole offer is recorded.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    // A length that runs past the end of the list stops the loop before anything is read beyond
    // it.
    if (i + 1 + n > inlen) break;
    std::string p(reinterpret_cast<const char*>(in + i + 1), n);
    if (p == "h2") {
      // The result must point into the client's list, not into p, which is gone when the callback
      // returns.
      h2 = true;
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
    }
    if (conn != nullptr) conn->AddOffered(std::move(p));
    i += 1 + n;
  }
  // A client that offers ALPN without "h2" fails the handshake with an alert.
  return h2 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

FakeApns::FakeApns(const FakeTlsConfig& tls, int threads) : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)) {
  Impl& m = *impl_;
  boost::system::error_code ec;
  m.tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                    ssl::context::no_tlsv1_1);
  m.tls.use_certificate_chain_file(tls.cert_file, ec);
  if (ec) Die("certificate: " + ec.message());
  m.tls.use_private_key_file(tls.key_file, ssl::context::pem, ec);
  if (ec) Die("key: " + ec.message());
  SSL_CTX_set_alpn_select_cb(m.tls.native_handle(), &SelectH2, nullptr);

  // Port 0 lets the system pick a free port, which is read back below. The socket listens before
  // the constructor returns, so URL() can be used at once.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor->open(at.protocol(), ec);
  if (!ec) m.acceptor->bind(at, ec);
  if (!ec) m.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) Die("listen: " + ec.message());
  port_ = m.acceptor->local_endpoint().port();
  // Sized before any thread starts and not resized later, so each thread can change its own
  // element without a lock.
  m.live.resize(m.contexts.size());

  struct Acceptor {
    FakeApns* self;
    void operator()() const {
      Impl& im = *self->impl_;
      // Round robin: with two contexts, connections go to 0, 1, 0, 1.
      const size_t ctx = im.next++ % im.contexts.size();
      im.acceptor->async_accept(*im.contexts[ctx], [s = self, ctx](boost::system::error_code e, tcp::socket socket) {
        if (e) return;  // closed by Stop
        const uint64_t id = ++s->connection_count_;
        // The accept handler runs on the first context's thread; the connection is created and
        // started on its own.
        asio::post(*s->impl_->contexts[ctx], [s, ctx, id, sock = std::move(socket)]() mutable {
          auto conn = std::make_shared<Conn>(s, ctx, id, std::move(sock));
          auto& live = s->impl_->live[ctx];
          std::erase_if(live, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
          live.push_back(conn);
          conn->Start();
        });
        // Each accept arms the next one; after an error the chain ends.
        Acceptor{s}();
      });
    }
  };
  Acceptor{this}();
  for (auto& ctx : m.contexts) {
    m.threads.emplace_back([c = ctx.get()] { c->run(); });
  }
}

FakeApns::~FakeApns() { Stop(); }

std::string FakeApns::URL() const { return StrCat("https://127.0.0.1:", port_); }

void FakeApns::SetAnswer(std::string token, ApnsAnswer answer) {
  // Replaces an earlier answer for the token. A request already held or delayed keeps the answer
  // it was given on arrival.
  std::lock_guard lock(mu_);
  answers_[std::move(token)] = std::move(answer);
}

std::vector<ApnsRequest> FakeApns::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

ApnsAnswer FakeApns::AnswerFor(std::string_view token) const {
  {
    std::lock_guard lock(mu_);
    // Answers set by the test come first, so they can also override the built-in tokens below.
    if (auto it = answers_.find(token); it != answers_.end()) return it->second;
  }
  if (token == kTokenBadDevice) return {400, "BadDeviceToken", {}};
  if (token == kTokenExpiredJWT) return {403, "ExpiredProviderToken", {}};
  if (token == kTokenGone) return {410, "Unregistered", {}};
  if (token == kTokenServerError) return {500, "InternalServerError", {}};
  if (token == kTokenStall) return {200, "", base::Duration::Seconds(12)};
  return {};
}

void FakeApns::Record(ApnsRequest request) {
  {
    std::lock_guard lock(mu_);
    // The count and the authorization values are kept even when recording_ is off, so
    // WaitForRequests works without stored requests. The header is read before the request is
    // moved away.
    ++request_count_;
    authorizations_.insert(request.Header("authorization"));
    if (recording_) requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
}

std::set<std::string> FakeApns::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

bool FakeApns::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // Counts requests since the server started, including those answered 404 or 405, so ones that
  // came before the call satisfy it too.
  return arrived_.wait_for(lock, timeout.chrono(), [&] { return request_count_ >= n; });
}

void FakeApns::ReleaseHeld() {
  Impl& m = *impl_;
  for (size_t i = 0; i < m.contexts.size(); ++i) {
    // Held streams belong to their context's thread, so the work is posted there; this call
    // returns before the answers are sent.
    asio::post(*m.contexts[i], [&m, i] {
      for (auto& w : m.live[i]) {
        if (auto c = w.lock()) c->ReleaseHeld();
      }
    });
  }
}

void FakeApns::Stop() {
  Impl& m = *impl_;
  // Must not be called from one of the I/O threads, since a thread cannot join itself.
  std::call_once(m.stopped, [&m] {
    // Each context closes its own connections (and the first the listener),
    // then stops; what is still queued is dropped with the contexts.
    for (size_t i = 0; i < m.contexts.size(); ++i) {
      asio::post(*m.contexts[i], [&m, i] {
        if (i == 0) {
          boost::system::error_code ignored;
          m.acceptor->close(ignored);
        }
        for (auto& w : m.live[i]) {
          if (auto c = w.lock()) c->Close();
        }
        // Makes run() return although the work guard is still held. It comes after the closes,
        // which would otherwise be left in the queue.
        m.contexts[i]->stop();
      });
    }
    for (auto& t : m.threads) t.join();
    m.guards.clear();
  });
}

}  // namespace kovrin::testing
