// A small HTTP/1.1 server for tests that need a peer: a fake SIEM, release
// index, webhook, relay or push service. It listens on 127.0.0.1 at a free
// port from the moment it is built, optionally with TLS, and hands each
// request to a handler that the test supplies.
//
// One request per connection: every answer carries "Connection: close".
// Request bodies need a Content-Length (chunked bodies are answered 501);
// "Expect: 100-continue" is honoured. Connections are served on threads of
// their own, so the handler must be thread-safe when requests may overlap.
//
//   FakeHttpServer server([](const HttpRequest& r) {
//     return HttpResponse{.status = 201, .body = r.body};
//   });
//   ... client.Do({.method = "POST", .url = server.URL() + "/v1/audit", ...});
//   EXPECT_EQ(server.Requests().at(0).Header("content-type"), "application/json");
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kovrin::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;   // path and query as sent ("/v1/audit?x=1")
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;  // in order received, names as sent
  std::string body;
  // TLS only: the protocols the client offered by ALPN ("h2", "http/1.1").
  std::vector<std::string> alpn_offered;

  // The first value of the named header (any case), or empty text.
  std::string Header(std::string_view name) const;
  // How many fields of that name arrived.
  size_t HeaderCount(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// The handler's answer.
struct HttpResponse {
  int status = 200;
  std::string reason;    // empty: the standard phrase of the status
  HttpHeaders headers;   // Content-Length and Connection are added
  std::string body;
  // When set, these bytes are sent instead of an answer built from the fields
  // above, and the connection is closed (for malformed or unusual answers).
  std::optional<std::string> raw;
  // Answer nothing and hold the connection open until the server stops
  // (a peer that never answers, for time-out tests).
  bool stall = false;
};

struct FakeTlsConfig {
  std::string cert_file;  // PEM chain of the server certificate
  std::string key_file;   // PEM private key
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Starts listening at once. Without a handler every request is answered
  // 200 with an empty body. Aborts the test program when it cannot listen or
  // the TLS files do not load.
  explicit FakeHttpServer(Handler handler = nullptr, std::optional<FakeTlsConfig> tls = std::nullopt);
  ~FakeHttpServer();  // Stop()
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Replaces the handler for requests read from now on.
  void SetHandler(Handler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;

  // Every request read so far (stalled ones included), in arrival order.
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far, whether or not a request arrived on them.
  size_t ConnectionCount() const;

  // Stops listening, cuts open connections (stalled ones included) and joins
  // every thread. Safe to call twice.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  struct TlsState;
  TlsState* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;  // wakes stalled connections at Stop
  bool stopping_ = false;                // guarded by mu_
  Handler handler_;                      // guarded by mu_
  std::vector<HttpRequest> requests_;    // guarded by mu_
  std::vector<int> open_fds_;            // guarded by mu_: connections being served
  size_t connections_ = 0;               // guarded by mu_: accepted so far
  std::vector<std::thread> workers_;     // guarded by mu_
  std::vector<std::thread::id> finished_;  // guarded by mu_: workers whose connection ended, to be joined
};

// A throw-away PKI made with OpenSSL at test time: a CA, a server
// certificate it signed for the names in `san` (OpenSSL's subjectAltName
// form; by default 127.0.0.1, ::1 and localhost) and a client certificate
// (CN "kovrin test client", for client authentication), with P-256 keys,
// valid from an hour ago for a day, written as PEM files into `dir`.
struct TestPki {
  std::string ca_cert_file;
  std::string server_cert_file;
  std::string server_key_file;
  std::string client_cert_file;
  std::string client_key_file;
  FakeTlsConfig ServerTls() const { return {server_cert_file, server_key_file}; }
};
Result<TestPki> MakeTestPki(const std::string& dir,
                            const std::string& san = "IP:127.0.0.1,IP:::1,DNS:localhost");

}  // namespace kovrin::testing
