/*
 * Runs the client against a local HTTPS server and checks which certificates it accepts, which CA
 * files it refuses to load and which protocols it offers in the handshake. The fixture first
 * writes a test CA and server certificate into a temporary directory, then starts the server with
 * them; GetWith sends one request through a client built from the options under test. A refusal is
 * mostly shown by two signs together: the call returns an error, and the server's request count
 * does not move, so no request was sent over an unverified connection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "httpclient/client.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::httpclient {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TempDir;
using testing::TestPki;

class TlsTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests can use server_
  // without a null check.
  void SetUp() override {
    auto pki = testing::MakeTestPki(dir_.path().string());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    server_ = std::make_unique<FakeHttpServer>([](const HttpRequest&) { return HttpResponse{.body = "secure"}; },
                                               pki_.ServerTls());
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_.Sub(name);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // client opens the path.
    std::ofstream(path) << content;
    return path;
  }

  // A file that cannot be opened gives an empty string, not an error.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The client lives for this one call, so nothing carries over between calls. Construction and
  // request errors come back through the same Result, so a false result alone does not tell which
  // step failed.
  Result<Response> GetWith(Options options, const std::string& url) {
    auto client = Client::New(std::move(options));
    if (!client) return client.error();
    return (*client)->Do({.url = url});
  }

  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // key and certificate files.
  TempDir dir_;
  TestPki pki_;
  std::unique_ptr<FakeHttpServer> server_;
};

TEST(SystemRoots, TheCABundleIsLoaded) {
  // Without them no client without a CA file could verify a public server.
  EXPECT_GT(SystemRootCount(), 10u);
}

TEST_F(TlsTest, ServerIsTrustedOnlyThroughTheCAFile) {
  const std::string url = server_->URL() + "/v1/status";
  auto without = GetWith({}, url);
  ASSERT_FALSE(without);
  EXPECT_EQ(server_->RequestCount(), 0u);

  // The test CA must be enough both when it joins the system roots and when it replaces them.
  for (CAMode mode : {CAMode::kAddToSystemRoots, CAMode::kReplaceSystemRoots}) {
    auto with = GetWith({.ca_file = pki_.ca_cert_file, .ca_mode = mode}, url);
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_EQ(with->status, 200);
    EXPECT_EQ(with->body, "secure");
  }
  // Reaches the same server as localhost, so its certificate has to cover that name too.
  auto by_name = GetWith({.ca_file = pki_.ca_cert_file}, StrCat("https://localhost:", server_->port(), "/"));
  ASSERT_TRUE(by_name) << by_name.error().message();
  // Two requests from the loop and one by name; the refused call added none.
  EXPECT_EQ(server_->RequestCount(), 3u);

  // Another CA, even one trusted, does not vouch for this server.
  TempDir other_dir;
  auto other = testing::MakeTestPki(other_dir.path().string());
  ASSERT_TRUE(other);
  EXPECT_FALSE(GetWith({.ca_file = other->ca_cert_file}, url));
  EXPECT_EQ(server_->RequestCount(), 3u);
}

// Clients without a CA file verify against one store of the system roots
// for the process: it outlives the client that first needed it, and every
// later client refuses the test server just the same, concurrently too.
TEST_F(TlsTest, ClientsWithoutACAFileShareTheSystemRoots) {
  const std::string url = server_->URL() + "/";
  std::string first_error;
  {
    auto first = Client::New({});
    ASSERT_TRUE(first);
    auto r = (*first)->Do({.url = url});
    ASSERT_FALSE(r);
    first_error = r.error().message();
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
  // joins. A slot stays empty if construction fails or the server is accepted, which then differs
  // from the first error's text.
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = Client::New({});
      if (!c) return;
      auto r = (*c)->Do({.url = url});
      if (!r) errors[i] = r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, first_error);
  EXPECT_EQ(server_->RequestCount(), 0u);
  // A client of its own CA file is not changed by the shared store.
  auto own = GetWith({.ca_file = pki_.ca_cert_file}, url);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->body, "secure");
}

TEST_F(TlsTest, HostNameIsVerified) {
  TempDir other_dir;
  auto pki = testing::MakeTestPki(other_dir.path().string(), "DNS:relay.example.test");
  ASSERT_TRUE(pki);
  // The client is given the CA that signed this certificate, so only the host name can be at
  // fault. No handler is needed because no request may arrive.
  FakeHttpServer misnamed(nullptr, pki->ServerTls());
  auto resp = GetWith({.ca_file = pki->ca_cert_file}, misnamed.URL() + "/");
  ASSERT_FALSE(resp);
  EXPECT_EQ(misnamed.RequestCount(), 0u);
}

TEST_F(TlsTest, CAFileSkipsDamagedBlocksAndOtherText) {
  // The usable certificate comes after two damaged blocks and a private key, so a loader that gave
  // up at the first bad block would fail here.
  std::string mixed = "some comment\n-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                      "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n" +
                      ReadFile(pki_.server_key_file) + ReadFile(pki_.ca_cert_file) + "trailing text\n";
  auto resp = GetWith({.ca_file = WriteFile("mixed.pem", mixed)}, server_->URL() + "/");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");
}

TEST_F(TlsTest, UnusableCAFilesFailConstruction) {
  const std::string missing = dir_.Sub("missing.pem");
  auto r = Client::New({.ca_file = missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  // A file that cannot be opened is a different error from one that opens but holds no
  // certificate, and callers can tell them apart with Is.
  EXPECT_FALSE(r.error().Is(ErrNoUsableCertificate()));

  auto dir_as_file = Client::New({.ca_file = dir_.path().string()});
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().message(), "read " + dir_.path().string() + ": is a directory");

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty.pem", ""},
      {"text.pem", "hello\n"},
      {"damaged.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"},
      {"key-only.pem", ReadFile(pki_.server_key_file)},
  };
  for (const auto& c : cases) {
    const std::string path = WriteFile(c.name, c.content);
    // Adding to the system roots would still leave roots to verify with, yet construction must
    // fail in that mode too instead of quietly ignoring the file.
    for (CAMode mode : {CAMode::kAddToSystemRoots, CAMode::kReplaceSystemRoots}) {
      auto bad = Client::New({.ca_file = path, .ca_mode = mode});
      ASSERT_FALSE(bad) << c.name;
      EXPECT_TRUE(bad.error().Is(ErrNoUsableCertificate())) << c.name;
      EXPECT_EQ(bad.error().message(), path + " holds no usable certificate");
    }
  }
}

TEST_F(TlsTest, Http2IsOfferedByAlpnOnlyWhenPreferred) {
  struct Case {
    bool prefer_http2;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {true, {"h2", "http/1.1"}},
      {false, {"http/1.1"}},
  };
  for (const auto& c : cases) {
    auto resp = GetWith({.ca_file = pki_.ca_cert_file, .prefer_http2 = c.prefer_http2}, server_->URL() + "/");
    ASSERT_TRUE(resp) << resp.error().message();
    // The fake server picks no protocol, so the client falls back to HTTP/1.1.
    EXPECT_EQ(resp->protocol, "HTTP/1.1");
    // Requests run one at a time, so the last one recorded belongs to this case. The comparison is
    // order-sensitive: h2 has to be offered first.
    EXPECT_EQ(server_->Requests().back().alpn_offered, c.offered);
  }
}

}  // namespace
}  // namespace kovrin::httpclient
