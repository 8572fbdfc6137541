/*
 * Serves one HTTP/1.x request per connection over plain TCP or TLS, recording it and replying with
 * what the test's handler returns. An acceptor thread gives each connection its own worker, which
 * does the handshake, reads head and body, calls the handler and closes the socket. The handler,
 * the recorded requests, the open descriptors and the worker list are shared under mu_. Stop
 * relies on that: it shuts the sockets down to wake blocked threads, then joins the acceptor
 * before the workers.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace kovrin::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// Prints both errno and the OpenSSL error queue, since set-up can fail in either a system call or
// the TLS library.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "FakeHttpServer: %s: %s\n", what, std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view ReasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Records the client's ALPN offer and picks nothing, so the exchange stays
// HTTP/1.1 whatever the client prefers.
int OnAlpn(SSL* ssl, const unsigned char** /*out*/, unsigned char* /*outlen*/, const unsigned char* in,
           unsigned int inlen, void* /*arg*/) {
  // Serve points the app data at its request's alpn_offered before the handshake, so the offer
  // lands in the request that is later recorded.
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  for (unsigned int i = 0; i < inlen;) {
    // The offer is a run of length-prefixed names: 2 "h2" 8 "http/1.1" yields two strings. A
    // length that runs past the end stops the loop.
    unsigned int len = in[i++];
    if (i + len > inlen) break;
    offered->emplace_back(reinterpret_cast<const char*>(in + i), len);
    i += len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS session but not the descriptor, which Serve closes.
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  ssize_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      // For TLS, end of stream and errors both become -1; callers treat anything not positive as
      // the end.
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t w;
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      // A send may take only part of the text, so the loop drops what was sent and goes on with
      // the rest.
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Ends the exchange so that the client reads the whole answer: close our
  // side for writing, then wait (briefly) for the client to close its side.
  void Finish() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    // The limit applies to each recv, not to the whole wait. Reading what the client still sends
    // matters because closing a socket with unread data can reset the connection and lose the
    // answer.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    while (::recv(fd_, buf, sizeof(buf), 0) > 0) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string BuildAnswer(const HttpRequest& req, const HttpResponse& resp) {
  std::string reason = resp.reason.empty() ? std::string(ReasonOf(resp.status)) : resp.reason;
  std::string out = StrCat("HTTP/1.1 ", resp.status, " ", reason, "\r\n");
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    // A handler's own Content-Length is kept as given, even if it does not match the body, so a
    // test can send a wrong one.
    if (base::EqualFold(k, "Content-Length")) has_length = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  bool no_body = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (!has_length && !no_body) out.append(StrCat("Content-Length: ", resp.body.size(), "\r\n"));
  out.append("Connection: close\r\n\r\n");
  // A HEAD answer keeps the length of the body it leaves out: a 404 with body "no" still says
  // Content-Length: 2.
  if (!no_body && req.method != "HEAD") out.append(resp.body);
  return out;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += base::EqualFold(h.first, name) ? 1 : 0;
  return n;
}

// Without a '?' find gives npos and the whole target is returned; "/a?b=1" gives "/a".
std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

struct FakeHttpServer::TlsState {
  SSL_CTX* ctx = nullptr;
};

FakeHttpServer::FakeHttpServer(Handler handler, std::optional<FakeTlsConfig> tls) : handler_(std::move(handler)) {
  // A client that hangs up mid-answer must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = new TlsState;
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr) Die("SSL_CTX_new");
    if (SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert_file.c_str()) != 1) Die("load certificate");
    if (SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) Die("load key");
    SSL_CTX_set_alpn_select_cb(tls_->ctx, &OnAlpn, nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("bind");
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof(addr);
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the TLS state set up above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Workers use the TLS state, so they must be joined before it is freed.
  Stop();
  if (tls_ != nullptr) {
    SSL_CTX_free(tls_->ctx);
    delete tls_;
  }
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string FakeHttpServer::URL() const {
  return StrCat(tls_ != nullptr ? "https" : "http", "://127.0.0.1:", port_);
}

std::vector<HttpRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeHttpServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Must not be called from a handler, whose thread would then have to join itself. A second call
// finds nothing left to join or close.
void FakeHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
      // Shut down but not closed: each worker closes its own descriptor once its blocked read or
      // write has returned.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
  }
  stopped_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // With the acceptor joined no worker can be added. The list is taken out so that the joins run
    // without mu_, which every worker needs in order to finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // A connection accepted while Stop runs is closed here, as it was not among the descriptors
    // Stop shut down.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Threads of connections that ended are joined here, so a long test
    // holds only the threads of its open connections.
    for (const std::thread::id id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        // Joining under mu_ cannot deadlock: a worker lists its id as its last step under the same
        // lock, so it needs the lock no more.
        it->join();
        workers_.erase(it);
      }
    }
    finished_.clear();
    ++connections_;
    open_fds_.push_back(fd);
    // The worker cannot report itself finished until this lock is released, so its thread is in
    // workers_ before its id is in finished_.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Each stage runs only if the earlier ones left `ready` set and no error answer chosen. A client
// that hangs up early, or whose request is refused, is not recorded and does not reach the
// handler.
void FakeHttpServer::Serve(int fd) {
  SSL* ssl = nullptr;
  HttpRequest req;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_->ctx);
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      SSL_set_app_data(ssl, &req.alpn_offered);
    }
  }
  {
    // The inner scope frees the TLS session before the descriptor is closed at the end.
    Conn conn(fd, ssl);
    bool ready = tls_ == nullptr || (ssl != nullptr && SSL_accept(ssl) == 1);
    ERR_clear_error();
    std::string buf;
    size_t head_end = std::string::npos;
    char chunk[16384];
    // The size is tested before each read, so the buffer can pass the limit by one chunk: at most
    // 65536 + 16384 = 81920 bytes. The whole buffer is searched, which finds a blank line split
    // between two reads.
    while (ready && head_end == std::string::npos && buf.size() <= kMaxHead) {
      ssize_t n = conn.Read(chunk, sizeof(chunk));
      if (n <= 0) {
        ready = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      head_end = buf.find("\r\n\r\n");
    }
    std::optional<std::string> error_answer;
    if (ready && head_end == std::string::npos) {
      error_answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    std::optional<size_t> content_length;
    if (ready && !error_answer) {
      auto lines = base::Split(std::string_view(buf).substr(0, head_end), "\r\n");
      auto parts = base::Split(lines[0], " ");
      bool bad = parts.size() != 3 || parts[0].empty() || parts[1].empty() || !parts[2].starts_with("HTTP/1.");
      if (!bad) {
        req.method = std::string(parts[0]);
        req.target = std::string(parts[1]);
        req.version = std::string(parts[2]);
      }
      for (size_t i = 1; i < lines.size() && !bad; ++i) {
        size_t colon = lines[i].find(':');
        // Refuses a line with no colon or an empty name, and one that starts with a space or tab,
        // the old way of continuing a header.
        if (colon == std::string_view::npos || colon == 0 || lines[i][0] == ' ' || lines[i][0] == '\t') {
          bad = true;
          break;
        }
        req.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(Trim(lines[i].substr(colon + 1))));
      }
      for (const auto& [k, v] : req.headers) {
        if (!base::EqualFold(k, "Content-Length")) continue;
        auto n = base::ParseInt64(v);
        // Repeated lengths must agree: 5 and 5 pass, 5 and 6 give 400, as does a negative length
        // or one over kMaxBody.
        if (!n || *n < 0 || static_cast<size_t>(*n) > kMaxBody ||
            (content_length && *content_length != static_cast<size_t>(*n))) {
          bad = true;
        } else {
          content_length = static_cast<size_t>(*n);
        }
      }
      if (bad) {
        error_answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (req.HeaderCount("Transfer-Encoding") > 0) {
        error_answer = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
    }
    if (ready && !error_answer) {
      // A client that sent Expect may hold its body back until it sees this, so it goes out before
      // the body is read.
      if (base::EqualFold(req.Header("Expect"), "100-continue")) ready = conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
      // Bytes read past the blank line already belong to the body. With "abc" there and a length
      // of 5, the loop asks for at most 2 more.
      req.body = buf.substr(head_end + 4);
      size_t want = content_length.value_or(0);
      while (ready && req.body.size() < want) {
        ssize_t n = conn.Read(chunk, std::min(sizeof(chunk), want - req.body.size()));
        if (n <= 0) {
          ready = false;
          break;
        }
        req.body.append(chunk, static_cast<size_t>(n));
      }
      // Drops anything beyond the stated length; with no Content-Length the body ends up empty.
      if (req.body.size() > want) req.body.resize(want);
    }
    if (ready && error_answer) {
      conn.Write(*error_answer);
      conn.Finish();
    } else if (ready) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so the handler's own request is already counted. The
        // handler is copied and called without the lock, so it may use the server's accessors or
        // SetHandler.
        requests_.push_back(req);
        handler = handler_;
      }
      HttpResponse resp = handler ? handler(req) : HttpResponse{};
      if (resp.stall) {
        std::unique_lock lock(mu_);
        // Sends nothing and keeps the connection open until Stop; the wait releases mu_ meanwhile.
        stopped_cv_.wait(lock, [this] { return stopping_; });
      } else if (conn.Write(resp.raw ? *resp.raw : BuildAnswer(req, resp))) {
        conn.Finish();
      }
    }
  }
  std::lock_guard lock(mu_);
  // Removed and closed under one lock: once closed, the number can be reused, and Stop would
  // otherwise shut down an unrelated socket.
  std::erase(open_fds_, fd);
  ::close(fd);
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace kovrin::testing
