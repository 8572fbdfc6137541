// The certificate manager against pebble, a local ACME certificate authority:
// orders by TLS-ALPN-01 and by HTTP-01, the cache across a restart, renewal,
// and the certificate as an HTTPS client sees it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "adapter/acme/manager.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "support/capture_sink.h"
#include "support/reserved_port.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::acme {
namespace {

using base::Duration;
using base::StrCat;
namespace http = adapter::httpapi;

// KOVRIN_TEST_PEBBLE: "directory=URL ca=FILE management=URL tlsport=N
// httpport=N log=FILE", set by scripts/test.
std::map<std::string, std::string> ParsePebbleEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// Each test names its own domain, so that no authorization of another test
// (pebble reuses valid ones) stands in for the challenge under test.
std::string FreshDomain(std::string_view what) {
  static int n = 0;
  return StrCat(what, "-", ::getpid(), "-", ++n, ".kovrin-test.example");
}

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PEBBLE", env);
    pebble_ = ParsePebbleEnv(env);
    ASSERT_FALSE(pebble_["directory"].empty()) << env;
    // Pebble's challenge ports, shared with every other test process on the
    // machine that answers its challenges.
    ports_ = std::make_unique<testing::PortsInUse>(
        std::vector<uint16_t>{static_cast<uint16_t>(std::stoi(pebble_["tlsport"])),
                              static_cast<uint16_t>(std::stoi(pebble_["httpport"]))},
        std::chrono::seconds(90));
    ASSERT_TRUE(ports_->held()) << "pebble's challenge ports stayed in use by another test";
    sink_ = std::make_shared<testing::CaptureSink>();
    logger_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
  }

  ManagerOptions Options(const std::string& domain, const std::string& cache) {
    ManagerOptions o;
    o.domain = domain;
    o.email = "ops@kovrin-test.example";
    o.cache_dir = cache;
    o.client.directory_url = pebble_["directory"];
    o.client.ca_file = pebble_["ca"];
    o.logger = logger_;
    o.retry_first = Duration::Milliseconds(100);
    return o;
  }

  // The HTTPS listener on pebble's TLS-ALPN-01 port, certificates from `m`.
  std::unique_ptr<http::Server> ServeTLS(std::shared_ptr<Manager> m) {
    http::TLSSettings ts;
    ts.certificate_source = std::move(m);
    ts.alpn = {"http/1.1", std::string(http::kACMETLSProtocol)};
    auto tls = http::NewTLSContext(std::move(ts));
    EXPECT_TRUE(tls.ok()) << tls.error().message();
    http::ServerOptions so;
    so.addr = StrCat("127.0.0.1:", pebble_["tlsport"]);
    so.tls = *tls;
    so.logger = logger_;
    auto s = std::make_unique<http::Server>(std::move(so), [](http::Request& r) {
      return http::Response::Text(200, StrCat("hello ", r.remote_addr));
    });
    auto st = s->Start();
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s;
  }

  // The plain-HTTP listener on pebble's HTTP-01 port.
  std::unique_ptr<http::Server> ServeHTTP(std::shared_ptr<Manager> m) {
    http::ServerOptions so;
    so.addr = StrCat("127.0.0.1:", pebble_["httpport"]);
    so.logger = logger_;
    auto s = std::make_unique<http::Server>(std::move(so), [m](http::Request& r) { return m->ServeHTTP(r); });
    auto st = s->Start();
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s;
  }

  // Pebble's root, from its management interface, in a file for curl.
  std::string RootFile() {
    httpclient::Options ho;
    ho.ca_file = pebble_["ca"];
    ho.ca_mode = httpclient::CAMode::kReplaceSystemRoots;
    auto c = httpclient::Client::New(ho);
    EXPECT_TRUE(c.ok());
    auto r = (*c)->Do({.url = pebble_["management"] + "/roots/0"});
    EXPECT_TRUE(r.ok() && r->status == 200);
    const std::string path = dir_.Sub("pebble-root.pem");
    std::ofstream(path) << (r.ok() ? r->body : "");
    return path;
  }

  // How many orders pebble holds, from its log.
  int PebbleOrders() {
    const std::string log = testing::Slurp(pebble_["log"]);
    static const std::regex re("There are now ([0-9]+) orders in the db");
    int n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      n = std::stoi((*it)[1]);
    }
    return n;
  }

  testing::CommandResult Curl(const std::string& name, const std::string& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--cacert", root, "--resolve",
                                     StrCat(name, ":", pebble_["tlsport"], ":127.0.0.1")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(StrCat("https://", name, ":", pebble_["tlsport"], "/"));
    return testing::RunCommand(argv);
  }

  std::map<std::string, std::string> pebble_;
  std::unique_ptr<testing::PortsInUse> ports_;
  std::shared_ptr<testing::CaptureSink> sink_;
  logging::Logger logger_;
  testing::TempDir dir_;
};

std::string LeafOf(const std::string& chain) {
  const std::string end = "-----END CERTIFICATE-----\n";
  return chain.substr(0, chain.find(end) + end.size());
}

TEST_F(PebbleTest, ObtainsByTLSALPNServesTheChainAndOnlyForItsName) {
  const std::string domain = FreshDomain("alpn");
  auto m = Manager::New(Options(domain, dir_.Sub("cache")));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto tls = ServeTLS(*m);
  // Before a certificate exists the listener is up and handshakes fail.
  const std::string root = RootFile();
  EXPECT_NE(Curl(domain, root).exit_code, 0);

  auto done = (*m)->Maintain();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(*done);
  auto obtained = sink_->Records("acme_certificate_obtained");
  ASSERT_EQ(obtained.size(), 1u);
  EXPECT_EQ(obtained[0]["challenge"], "tls-alpn-01");
  EXPECT_EQ(obtained[0]["component"], "tls");
  EXPECT_TRUE(sink_->Records("acme_order_failed").empty()) << sink_->Text();

  // The served chain verifies against pebble's root.
  auto ok = Curl(domain, root);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(ok.out.starts_with("hello 127.0.0.1:")) << ok.out;
  // HTTP/2 is asked for, HTTP/1.1 is what the server speaks.
  auto h2 = Curl(domain, root, {"--http2", "-o", "/dev/null", "-w", "%{http_version}"});
  EXPECT_EQ(h2.out, "1.1");

  // Another name fails the handshake, and so does no name at all (an IP
  // address sends no SNI); verification is off so only the handshake counts.
  auto other = Curl(StrCat("other.", domain), root, {"-k"});
  EXPECT_EQ(other.exit_code, 35) << other.out;
  auto no_sni = testing::RunCommand({"curl", "-sS", "-k", "--max-time", "10",
                                     StrCat("https://127.0.0.1:", pebble_["tlsport"], "/")});
  EXPECT_EQ(no_sni.exit_code, 35);

  // The cache: the directory 0700, each file 0600, the chain stored whole.
  EXPECT_EQ(testing::ModeOf(dir_.Sub("cache")), 0700u);
  EXPECT_EQ(testing::ModeOf(dir_.Sub("cache/acme_account.key")), 0600u);
  EXPECT_EQ(testing::ModeOf(dir_.Sub(StrCat("cache/", domain, ".pem"))), 0600u);
  const std::string stored = testing::Slurp(dir_.Sub(StrCat("cache/", domain, ".pem")));
  EXPECT_NE(stored.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(stored.find((*m)->Current().chain_pem), std::string::npos);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Sub("cache"))) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind

  // Nothing more is due.
  auto again = (*m)->Maintain();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(PebbleTest, FallsBackToHTTP01WhenTLSALPNCannotBeChecked) {
  const std::string domain = FreshDomain("http");
  auto m = Manager::New(Options(domain, dir_.Sub("cache")));
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Only the plain listener: pebble's TLS-ALPN-01 check finds nobody.
  auto plain = ServeHTTP(*m);
  auto done = (*m)->Maintain();
  ASSERT_TRUE(done.ok()) << done.error().message() << sink_->Text();
  auto failed = sink_->Records("acme_order_failed");
  ASSERT_EQ(failed.size(), 1u) << sink_->Text();
  EXPECT_EQ(failed[0]["challenge"], "tls-alpn-01");
  auto obtained = sink_->Records("acme_certificate_obtained");
  ASSERT_EQ(obtained.size(), 1u);
  EXPECT_EQ(obtained[0]["challenge"], "http-01");
  EXPECT_EQ((*m)->OrdersCreated(), 2);
}

TEST_F(PebbleTest, CachedCertificateIsReusedAfterARestartWithoutANewOrder) {
  const std::string domain = FreshDomain("cache");
  std::string first_chain;
  {
    auto m = Manager::New(Options(domain, dir_.Sub("cache")));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto tls = ServeTLS(*m);
    auto done = (*m)->Maintain();
    ASSERT_TRUE(done.ok()) << done.error().message();
    first_chain = (*m)->Current().chain_pem;
  }
  const int orders = PebbleOrders();
  ASSERT_GT(orders, 0);

  auto m = Manager::New(Options(domain, dir_.Sub("cache")));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->Current().chain_pem, first_chain);
  EXPECT_EQ(sink_->Records("acme_certificate_cached").size(), 1u);
  auto tls = ServeTLS(*m);
  // Served at once, before any look at the authority.
  EXPECT_EQ(Curl(domain, RootFile()).exit_code, 0);
  auto done = (*m)->Maintain();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_FALSE(*done);
  EXPECT_EQ((*m)->OrdersCreated(), 0);
  EXPECT_EQ(PebbleOrders(), orders);
}

TEST_F(PebbleTest, RenewsAThirdOfTheLifetimeBeforeExpiryAndSwapsWithoutDroppingConnections) {
  const std::string domain = FreshDomain("renew");
  testing::FakeClock clock(base::SystemClock().Now());
  ManagerOptions o = Options(domain, dir_.Sub("cache"));
  o.clock = &clock;
  auto m = Manager::New(o);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto tls = ServeTLS(*m);
  ASSERT_TRUE((*m)->Maintain().ok());
  const Manager::Snapshot first = (*m)->Current();
  const Duration life = first.not_after.Sub(first.not_before);
  // Pebble's short lifetime, from scripts/test.
  EXPECT_LE(life, Duration::Hours(2));

  // A keep-alive connection made with the first certificate.
  httpclient::Options ho;
  ho.ca_file = RootFile();
  ho.ca_mode = httpclient::CAMode::kReplaceSystemRoots;
  ho.resolve = {StrCat(domain, ":", pebble_["tlsport"], ":127.0.0.1")};
  ho.max_idle_connections = 1;
  auto client = httpclient::Client::New(ho);
  ASSERT_TRUE(client.ok());
  const std::string url = StrCat("https://", domain, ":", pebble_["tlsport"], "/");
  auto before = (*client)->Do({.url = url});
  ASSERT_TRUE(before.ok()) << before.error().message();

  // Just before the renewal point nothing happens; just after, the
  // background thread renews.
  const base::Time renew_at = first.not_after.Add(-Duration::Nanoseconds(life.Nanoseconds() / 3));
  clock.Set(renew_at.Add(-Duration::Seconds(5)));
  auto early = (*m)->Maintain();
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);
  clock.Set(renew_at.Add(Duration::Seconds(1)));
  (*m)->Start();
  ASSERT_TRUE((*m)->WaitForGeneration(first.generation + 1, Duration::Seconds(120))) << sink_->Text();
  (*m)->Stop();
  const Manager::Snapshot second = (*m)->Current();
  EXPECT_NE(LeafOf(second.chain_pem), LeafOf(first.chain_pem));

  // The old connection still serves; a new handshake gets the new leaf.
  auto after = (*client)->Do({.url = url});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->body, before->body);  // the same client port: the same connection
  auto shown = testing::RunCommand({"openssl", "s_client", "-connect", StrCat("127.0.0.1:", pebble_["tlsport"]),
                                    "-servername", domain, "-alpn", "http/1.1"});
  auto leaf = testing::RunCommand({"openssl", "x509"}, shown.out);
  EXPECT_EQ(leaf.out, LeafOf(second.chain_pem));
}

TEST_F(PebbleTest, BadNonceRefusalsAreRetried) {
  // Pebble refuses a share of good nonces; signed requests must still all
  // succeed. Registration of an existing account is the cheapest one.
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  ClientOptions co;
  co.directory_url = pebble_["directory"];
  co.ca_file = pebble_["ca"];
  auto c = Client::New(co, *key);
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (int i = 0; i < 1000 && (*c)->BadNonceRetries() == 0; ++i) {
    auto st = (*c)->Register("ops@kovrin-test.example");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  EXPECT_GT((*c)->BadNonceRetries(), 0);
  EXPECT_TRUE((*c)->AccountURL().starts_with(pebble_["directory"].substr(0, pebble_["directory"].rfind('/'))));
}

}  // namespace
}  // namespace kovrin::adapter::acme
