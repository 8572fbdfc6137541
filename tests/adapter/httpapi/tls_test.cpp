/*
 * Tests HTTPS from the outside: certificates are made with the openssl command line, a server is
 * started on a loopback port, and s_client or curl connects to it as a real client. A TLS context
 * is built first, from files or from settings, and goes into the server options before the server
 * starts. A test that starts a server leaves it in the fixture's pointer, and TearDown shuts it
 * down from there. Most checks read the text the tools print, so both programs must be installed
 * and their wording matters.
 */
#include "adapter/httpapi/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/httpapi/server.h"
#include "base/strings.h"
#include "support/fake_http_server.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::httpapi {
namespace {

using base::StrCat;
using kovrin::testing::RunCommand;

// A self-signed P-256 certificate and key made by the openssl command line.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.Sub("cert.pem");
    key_ = dir_.Sub("key.pem");
    auto r = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key_, "-out", cert_, "-subj", "/CN=localhost", "-days", "2",
                         "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(r.exit_code, 0);
  }
  // Also runs after a failed assertion, and server_ is null in tests that never start one.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(base::Duration::Seconds(5));
  }

  void StartServer() {
    auto tls = LoadTLSFiles(cert_, key_);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    ServerOptions o;
    // Port 0 asks the system for a free port, so the real one can be read from Port() only after
    // Start.
    o.addr = "127.0.0.1:0";
    o.tls = *tls;
    server_ = std::make_unique<Server>(o, [](Request& r) {
      // The body tells what the handler saw: a GET of /v1/x over HTTPS gives "tls GET /v1/x".
      Response res;
      res.body = StrCat(r.tls ? "tls " : "plain ", r.method, " ", r.path);
      return res;
    });
    ASSERT_TRUE(server_->Start().ok());
  }

  // What `openssl s_client` reports after a handshake with these options.
  std::string SClient(std::vector<std::string> extra) {
    // Needs a started server, because the port comes from server_.
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", StrCat("127.0.0.1:", server_->Port()),
                                     "-servername", "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunCommand(argv).out;
  }

  // Members are destroyed in reverse order, so the server is gone before the directory with its
  // files.
  kovrin::testing::TempDir dir_;
  std::string cert_, key_;
  std::unique_ptr<Server> server_;
};

// A client that offers only h2 is not refused: the handshake goes through with no protocol chosen.
TEST_F(TLSTest, ALPNOffersOnlyHTTP11) {
  StartServer();
  struct Case {
    std::vector<std::string> offer;
    const char* want;
  };
  const Case cases[] = {
      {{"-alpn", "h2,http/1.1"}, "ALPN protocol: http/1.1"},
      {{"-alpn", "h2"}, "No ALPN negotiated"},
      {{}, "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    std::string out = SClient(c.offer);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    // This line shows that a certificate arrived. Without it, "No ALPN negotiated" could also come
    // from a connection that never got that far.
    EXPECT_NE(out.find("Verification error: self-signed certificate"), std::string::npos) << out;
  }
}

TEST_F(TLSTest, RefusesTLSBelow12) {
  StartServer();
  std::string old = SClient({"-tls1_1"});
  // The missing certificate is the sign of a refused handshake. The TLS 1.2 run below shows that
  // the same server does answer the same client.
  EXPECT_EQ(old.find("BEGIN CERTIFICATE"), std::string::npos) << old;
  std::string tls12 = SClient({"-tls1_2"});
  // The two spaces before the colon are s_client's own column padding.
  EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;
}

TEST_F(TLSTest, CurlAskingForHTTP2IsServedHTTP11) {
  StartServer();
  // The self-signed certificate serves as its own CA here. The -w text adds a line break and the
  // HTTP version after the body, which has no line break of its own.
  auto r = RunCommand({"curl", "-sS", "--http2", "--cacert", cert_, "-o", "-", "-w", "\n%{http_version}",
                       StrCat("https://127.0.0.1:", server_->Port(), "/v1/x")});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "tls GET /v1/x\n1.1");
}

TEST_F(TLSTest, BadKeyMaterialFailsTheStart) {
  const std::string enc = dir_.Sub("enc.pem");
  // The same key as key_, only encrypted, so encryption is the one thing that can make the first
  // case fail.
  ASSERT_EQ(RunCommand({"openssl", "pkey", "-in", key_, "-aes256", "-passout", "pass:secret", "-out", enc}).exit_code, 0);
  const std::string other = dir_.Sub("other.pem");
  ASSERT_EQ(RunCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other})
                .exit_code,
            0);
  struct Case {
    std::string cert, key, want;
  };
  // The last row passes a key file as the certificate: the file exists and is readable PEM but
  // holds no certificate.
  const Case cases[] = {
      {cert_, enc, StrCat("tls: key ", enc, " is encrypted; a passphrase cannot be entered here")},
      {cert_, "", "tls: certificate file given without key file"},
      {"", key_, "tls: key file given without certificate file"},
      {cert_, other, "tls: certificate and key do not match"},
      {dir_.Sub("missing.pem"), key_, StrCat("tls: load certificate ", dir_.Sub("missing.pem"), ": ")},
      {key_, key_, StrCat("tls: load certificate ", key_, ": ")},
  };
  for (const auto& c : cases) {
    auto r = LoadTLSFiles(c.cert, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    // Only the start is compared, because a load failure goes on after the last colon with a
    // reason that is not fixed here.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  // One empty path is an error, two are not: the result is ok and holds a null context.
  auto none = LoadTLSFiles("", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);  // plain HTTP
}

// Client certificates: asked for, verified against the client CAs when
// presented, and their subject's common name handed to the handler.
TEST_F(TLSTest, ClientCertificatesAreVerifiedAndNamed) {
  auto pki = kovrin::testing::MakeTestPki(dir_.Sub(""));
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  // The second CA gets its own directory, so its files cannot replace those of the first.
  kovrin::testing::TempDir other_dir;
  auto other = kovrin::testing::MakeTestPki(other_dir.Sub(""));
  ASSERT_TRUE(other.ok()) << other.error().message();
  TLSSettings settings;
  settings.cert_file = pki->server_cert_file;
  settings.key_file = pki->server_key_file;
  settings.client_ca_file = pki->ca_cert_file;
  auto tls = NewTLSContext(settings);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.tls = *tls;
  server_ = std::make_unique<Server>(o, [](Request& r) {
    // "none" stands for no name at all, so a certificate with an empty common name would still
    // differ, as "cn=".
    return Response::Text(200, r.tls_client_cn ? "cn=" + *r.tls_client_cn : std::string("none"));
  });
  ASSERT_TRUE(server_->Start().ok());
  const std::string url = StrCat("https://127.0.0.1:", server_->Port(), "/");
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", pki->ca_cert_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return RunCommand(argv);
  };
  auto without = curl({});
  ASSERT_EQ(without.exit_code, 0);
  // The line break is added by Response::Text, as the handler returns only "none".
  EXPECT_EQ(without.out, "none\n");
  auto with = curl({"--cert", pki->client_cert_file, "--key", pki->client_key_file});
  ASSERT_EQ(with.exit_code, 0);
  EXPECT_EQ(with.out, "cn=kovrin test client\n");
  // A certificate from a CA the server does not trust fails the handshake.
  auto foreign = curl({"--cert", other->client_cert_file, "--key", other->client_key_file});
  // In TLS 1.3 a client can finish its side before the server has judged its certificate, so curl
  // may learn of the refusal only while reading. Hence the test asks for a failure and no body,
  // not for one certain error.
  EXPECT_NE(foreign.exit_code, 0) << foreign.out;
  EXPECT_EQ(foreign.out, "");

  // A copy that differs only in the CA path, so the error can come from nothing else. It appears
  // when the context is made, before there is a server.
  TLSSettings bad = settings;
  bad.client_ca_file = dir_.Sub("missing.pem");
  auto r = NewTLSContext(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with(StrCat("tls: load client CA ", bad.client_ca_file, ": ")))
      << r.error().message();
}

}  // namespace
}  // namespace kovrin::adapter::httpapi

namespace kovrin::adapter::httpapi {
namespace {

// Hands out one certificate for HTTP and another for TLS-ALPN-01, for
// "localhost" only, and records what each handshake asked for.
class TwoCertSource final : public CertificateSource {
 public:
  // Called during handshakes, so the lock guards the list against the test thread. The name is
  // recorded before it is checked, which leaves refused names in the list too. A null result makes
  // the handshake fail.
  std::shared_ptr<const ServerCertificate> Certificate(std::string_view name, bool acme_tls) override {
    std::lock_guard lock(mu);
    asked.push_back(StrCat(name, acme_tls ? " acme" : " http"));
    if (name != "localhost") return nullptr;
    return acme_tls ? challenge : normal;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::shared_ptr<const ServerCertificate> normal, challenge;
};

TEST_F(TLSTest, CertificateSourceChoosesByNameAndByTheACMEProtocol) {
  // The subject CN=challenge is what later tells this certificate from the fixture's CN=localhost.
  const std::string cert2 = dir_.Sub("cert2.pem"), key2 = dir_.Sub("key2.pem");
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key2, "-out", cert2, "-subj", "/CN=challenge", "-days", "2"})
                .exit_code,
            0);
  auto source = std::make_shared<TwoCertSource>();
  // NewServerCertificate takes the PEM text and not a path, so the files are read first.
  auto normal = NewServerCertificate(kovrin::testing::Slurp(cert_), kovrin::testing::Slurp(key_));
  auto challenge = NewServerCertificate(kovrin::testing::Slurp(cert2), kovrin::testing::Slurp(key2));
  ASSERT_TRUE(normal.ok() && challenge.ok());
  source->normal = *normal;
  source->challenge = *challenge;
  EXPECT_FALSE(NewServerCertificate(kovrin::testing::Slurp(cert_), kovrin::testing::Slurp(key2)).ok());
  EXPECT_FALSE(NewServerCertificate("", kovrin::testing::Slurp(key_)).ok());

  TLSSettings ts;
  ts.certificate_source = source;
  // The server's order decides: a client listing acme-tls/1 before http/1.1 still gets http/1.1.
  ts.alpn = {"http/1.1", std::string(kACMETLSProtocol)};
  auto tls = NewTLSContext(ts);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.tls = *tls;
  server_ = std::make_unique<Server>(o, [](Request&) { return Response::Text(200, "ok"); });
  ASSERT_TRUE(server_->Start().ok());

  struct Case {
    std::vector<std::string> args;
    const char* subject;  // "" when the handshake fails
    const char* alpn;
  };
  const Case cases[] = {
      {{"-alpn", "acme-tls/1"}, "CN = challenge", "ALPN protocol: acme-tls/1"},
      // A client that also speaks HTTP is an ordinary visitor.
      {{"-alpn", "acme-tls/1,http/1.1"}, "CN = localhost", "ALPN protocol: http/1.1"},
      {{"-alpn", "http/1.1"}, "CN = localhost", "ALPN protocol: http/1.1"},
      {{}, "CN = localhost", "No ALPN negotiated"},
      {{"-servername", "other.example"}, "", ""},
      {{"-noservername"}, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", StrCat("127.0.0.1:", server_->Port())};
    // Rows about ALPN get the known name added, while rows about the server name bring their own
    // option or leave the name out.
    if (c.args.empty() || c.args[0] == "-alpn") argv.insert(argv.end(), {"-servername", "localhost"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = RunCommand(argv).out;
    SCOPED_TRACE(out);
    if (*c.subject == '\0') {
      EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos);
      continue;
    }
    EXPECT_NE(out.find(StrCat("subject=", c.subject)), std::string::npos);
    EXPECT_NE(out.find(c.alpn), std::string::npos);
  }
  // A TLS-ALPN-01 check ends with its handshake: no HTTP is served on it.
  auto r = RunCommand({"openssl", "s_client", "-connect", StrCat("127.0.0.1:", server_->Port()), "-servername",
                       "localhost", "-alpn", "acme-tls/1", "-ign_eof", "-quiet"},
                      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // -ign_eof keeps s_client reading after its input has ended, so a response would have had the
  // chance to show up.
  EXPECT_EQ(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  std::lock_guard lock(source->mu);
  // The name is empty when the client sends none, so the -noservername row is recorded as " http".
  EXPECT_NE(std::find(source->asked.begin(), source->asked.end(), " http"), source->asked.end());
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
