// Full TLS handshakes per second against the HTTPS listener, once with the
// certificate chosen in each handshake by the certificate manager (loaded
// from its cache) and once with the same certificate and key from files.
// Every handshake is a new connection without session resumption; the client
// closes right after it. Compare "Handshake/files" with "Handshake/acme"
// (items_per_second; target: acme at least 90% of files).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "adapter/acme/manager.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "support/fake_http_server.h"

namespace {

namespace acme = kovrin::adapter::acme;
namespace http = kovrin::adapter::httpapi;

constexpr const char* kDomain = "gw.kovrin-bench.example";

std::string Slurp(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct Setup {
  std::string dir;
  kovrin::testing::TestPki pki;
  std::shared_ptr<acme::Manager> manager;
  std::unique_ptr<http::Server> files_server;
  std::unique_ptr<http::Server> acme_server;

  Setup() {
    char tmpl[] = "/tmp/kovrin-acme-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto pki_or = kovrin::testing::MakeTestPki(dir, std::string("DNS:") + kDomain);
    if (!pki_or) std::abort();
    pki = *pki_or;
    // The manager's cache file: key, then chain.
    std::filesystem::create_directories(dir + "/cache");
    FILE* f = std::fopen((dir + "/cache/" + kDomain + ".pem").c_str(), "wb");
    const std::string file = Slurp(pki.server_key_file) + Slurp(pki.server_cert_file);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    acme::ManagerOptions o;
    o.domain = kDomain;
    o.cache_dir = dir + "/cache";
    auto m = acme::Manager::New(o);
    if (!m || (*m)->Current().generation != 1) std::abort();
    manager = *m;

    auto files = http::LoadTLSFiles(pki.server_cert_file, pki.server_key_file);
    http::TLSSettings ts;
    ts.certificate_source = manager;
    ts.alpn = {"http/1.1", std::string(http::kACMETLSProtocol)};
    auto dynamic = http::NewTLSContext(ts);
    if (!files || !dynamic) std::abort();
    files_server = Serve(*files);
    acme_server = Serve(*dynamic);
  }
  ~Setup() {
    (void)files_server->Shutdown(kovrin::base::Duration());
    (void)acme_server->Shutdown(kovrin::base::Duration());
    std::filesystem::remove_all(dir);
  }

  static std::unique_ptr<http::Server> Serve(std::shared_ptr<const http::TLSContext> tls) {
    http::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.tls = std::move(tls);
    auto s = std::make_unique<http::Server>(so, [](http::Request&) { return http::Response::Text(200, "ok"); });
    if (!s->Start()) std::abort();
    return s;
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup();
  return *s;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    return c;
  }();
  return ctx;
}

bool OneHandshake(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ClientContext());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, kDomain);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

void Run(benchmark::State& state, bool use_acme) {
  Setup& s = TheSetup();
  const uint16_t port = use_acme ? s.acme_server->Port() : s.files_server->Port();
  for (auto _ : state) {
    if (!OneHandshake(port)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Handshake_files(benchmark::State& state) { Run(state, false); }
void BM_Handshake_acme(benchmark::State& state) { Run(state, true); }

// Short rounds of the two in turn, so that a change of load on the machine
// falls on both alike; compare the medians of the rounds.
#define KOVRIN_HANDSHAKE_ROUND()                                                                 \
  BENCHMARK(BM_Handshake_files)->Name("Handshake/files")->Threads(4)->UseRealTime()->MinTime(1); \
  BENCHMARK(BM_Handshake_acme)->Name("Handshake/acme")->Threads(4)->UseRealTime()->MinTime(1)
KOVRIN_HANDSHAKE_ROUND();
KOVRIN_HANDSHAKE_ROUND();
KOVRIN_HANDSHAKE_ROUND();
KOVRIN_HANDSHAKE_ROUND();
KOVRIN_HANDSHAKE_ROUND();

}  // namespace
