// The automatic-certificate mode of the assembled gateway against pebble: the
// HTTPS listener with the obtained certificate, the challenge listener's
// redirect and refusal, and its failure when its port is taken.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "adapter/acme/manager.h"
#include "adapter/httpapi/server.h"
#include "base/strings.h"
#include "gateway/server.h"
#include "support/capture_sink.h"
#include "support/reserved_port.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using base::StrCat;

// Splits the text at whitespace, and each item at its first equals sign, so "ca=/tmp/x=y" gives
// the key "ca" and the value "/tmp/x=y". Items without an equals sign are dropped, and a repeated
// key keeps its last value. A value cannot contain a space.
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

// Keeps the lines and lets a test wait for one.
class WaitingSink final : public logging::Sink {
 public:
  // The line is stored before mu_ is taken. A waiter tests its condition with mu_ held, so it
  // either sees the line already or is asleep by the time notify_all runs; without the lock the
  // wake-up could fall between its test and its sleep.
  void Write(std::string_view line) override {
    capture.Write(line);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The condition is tested before the first sleep, so a line logged earlier returns at once.
  // After 30 seconds without a match the result is false.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !capture.Matching(text).empty(); });
  }
  testing::CaptureSink capture;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Each test gets its own fixture, and with it its own database, key file, certificate cache and
// log sink. The challenge ports are the exception: the whole machine shares them, so they are held
// for as long as the fixture lives.
class GatewayAutocert : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PEBBLE", env);
    pebble_ = ParsePebbleEnv(env);
    // Pebble's challenge ports, shared with every other test process on the
    // machine that answers its challenges: another one listening there
    // would take this gateway's validations.
    ports_ = std::make_unique<testing::PortsInUse>(
        std::vector<uint16_t>{static_cast<uint16_t>(std::stoi(pebble_["tlsport"])),
                              static_cast<uint16_t>(std::stoi(pebble_["httpport"]))},
        std::chrono::seconds(90));
    // A fatal failure in SetUp keeps the test body from running, so no gateway is started on ports
    // that belong to another process.
    ASSERT_TRUE(ports_->held()) << "pebble's challenge ports stayed in use by another test";
    ::setenv("KOVRIN_TEST_ACME_DIRECTORY", pebble_["directory"].c_str(), 1);
    ::setenv("KOVRIN_TEST_ACME_CA", pebble_["ca"].c_str(), 1);
    waiting_ = std::make_shared<WaitingSink>();
    sink_ = &waiting_->capture;
    saved_ = logging::Default();
    // The default logger has to be replaced before a test calls NewServer, since
    // tls_autocert_enabled is expected in the sink as soon as that call returns.
    logging::SetDefault(logging::Logger(logging::Level::kInfo, logging::Format::kJSON, waiting_));
  }
  void TearDown() override {
    logging::SetDefault(saved_);
    ::unsetenv("KOVRIN_TEST_ACME_DIRECTORY");
    ::unsetenv("KOVRIN_TEST_ACME_CA");
  }

  // Every path lies in the fixture's temporary directory, so neither a certificate cache nor a key
  // is shared between tests.
  Config BaseConfig(const std::string& domain) {
    Config cfg = DefaultConfig();
    cfg.DBDriver = "sqlite";
    cfg.DBPath = dir_.Sub("gateway.db");
    cfg.GatewayKey.KeyPath = dir_.Sub("gateway_key.pem");
    cfg.GatewayKey.TPMDisabled = true;
    cfg.UpdateCheckEnabled = false;
    cfg.AutocertDomain = domain;
    cfg.AutocertEmail = "ops@kovrin-test.example";
    cfg.AutocertCacheDir = dir_.Sub("autocert");
    // Ignored in the automatic mode.
    cfg.ListenAddr = "127.0.0.1:0";
    // Neither of these files is created, so a gateway that tried to load them would find nothing
    // there.
    cfg.TLSCertFile = dir_.Sub("missing.pem");
    cfg.TLSKeyFile = dir_.Sub("missing.key");
    return cfg;
  }

  std::map<std::string, std::string> pebble_;
  std::unique_ptr<testing::PortsInUse> ports_;
  std::shared_ptr<WaitingSink> waiting_;
  // Points into waiting_, which owns the capture and must outlive its use.
  testing::CaptureSink* sink_ = nullptr;
  logging::Logger saved_;
  testing::TempDir dir_;
};

TEST_F(GatewayAutocert, ServesTheObtainedCertificateOn443AndRedirectsOn80) {
  // The process id keeps the domains of test processes running side by side apart: process 4242
  // asks for gw-4242.kovrin-test.example.
  const std::string domain = StrCat("gw-", ::getpid(), ".kovrin-test.example");
  const std::string https = StrCat("127.0.0.1:", pebble_["tlsport"]);
  const std::string plain = StrCat("127.0.0.1:", pebble_["httpport"]);
  // The hook sets both listener addresses before Start. Pebble validates on its own configured
  // ports, so the listeners have to be there for a certificate to be issued.
  auto s = NewServer(BaseConfig(domain), {[&](GatewayServer& g) { g.SetAutocertAddrs(https, plain); }});
  ASSERT_TRUE(s) << s.error().message();
  GatewayServer& gw = **s;
  ASSERT_NE(gw.autocert(), nullptr);
  // Read before Start, which shows that the record is written while the server is being built.
  auto enabled = sink_->Records("tls_autocert_enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["component"], "tls");
  EXPECT_EQ(enabled[0]["domain"], domain);
  EXPECT_EQ(enabled[0]["cache_dir"], dir_.Sub("autocert"));

  // Start returns only after Shutdown, so it needs a thread of its own.
  std::thread serving([&] { EXPECT_TRUE(gw.Start()); });
  // Shut down and joined however the test ends, a failed assertion included.
  struct Joined {
    GatewayServer& gw;
    std::thread& serving;
    // Locals are destroyed in reverse order, so this runs while the gateway and the thread still
    // exist. Destroying a thread that is still joinable would end the whole process. After the
    // normal ending the thread is already joined and nothing is left to do here.
    ~Joined() {
      if (!serving.joinable()) return;
      (void)gw.Shutdown(base::Duration());
      serving.join();
    }
  } joined{gw, serving};
  // Waits for the first certificate; the HTTPS checks below need one to be in place. On a timeout
  // the captured log is printed.
  ASSERT_TRUE(gw.autocert()->WaitForGeneration(1, base::Duration::Seconds(120))) << sink_->Text();

  auto listening = sink_->Records("gateway_listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["tls"], "autocert");
  EXPECT_EQ(listening[0]["addr"], https);
  auto challenge = sink_->Records("http01_challenge_listening");
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_EQ(challenge[0]["addr"], plain);
  EXPECT_EQ(challenge[0]["component"], "gateway");

  // The chain verifies against pebble's root (from its management side).
  auto root = testing::RunCommand({"curl", "-sS", "--max-time", "10", "--cacert", pebble_["ca"],
                                   pebble_["management"] + "/roots/0"});
  ASSERT_EQ(root.exit_code, 0);
  // The temporary stream is closed at the end of this statement, so the file is complete when curl
  // reads it.
  std::ofstream(dir_.Sub("root.pem")) << root.out;
  // The domain has no DNS entry, so --resolve points it at the loopback address. Curl still uses
  // the domain as the server name and checks the certificate against it.
  auto ok = testing::RunCommand({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                 "--cacert", dir_.Sub("root.pem"), "--resolve",
                                 StrCat(domain, ":", pebble_["tlsport"], ":127.0.0.1"),
                                 StrCat("https://", domain, ":", pebble_["tlsport"], "/v1/nothing-here")});
  // Without -f curl exits with 0 on an HTTP error status, so this tells that the TLS verification
  // passed, and the 404 that the request got as far as the gateway's HTTP side.
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "404");

  // The challenge listener: a redirect with the port replaced, a refusal.
  auto redirect = testing::RunCommand({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                                       "%{http_code} %{redirect_url}", StrCat("http://", plain, "/a/b?c=d")});
  // The port of the request is replaced by 443, not by the port the HTTPS listener has in this
  // test; path and query are kept. Curl is not told to follow the redirect.
  EXPECT_EQ(redirect.out, "302 https://127.0.0.1:443/a/b?c=d");
  auto post = testing::RunCommand({"curl", "-sS", "--max-time", "10", "-X", "POST", "-w", " %{http_code}",
                                   StrCat("http://", plain, "/a")});
  // Curl writes the -w text after the body, so the body with its line break comes first and the
  // status follows.
  EXPECT_EQ(post.out, "Use HTTPS\n 400");

  // Called here as well as in the guard, so that its result is checked.
  ASSERT_TRUE(gw.Shutdown(base::Duration()));
  serving.join();
}

// A failed challenge listener must not stop the HTTPS one: Start still returns success after the
// shutdown.
TEST_F(GatewayAutocert, ATakenChallengePortIsLoggedAndServingGoesOn) {
  adapter::httpapi::ServerOptions so;
  so.addr = "127.0.0.1:0";
  // Port 0 lets the system pick a free port. This server keeps it bound for the whole test, and
  // its address is handed to the gateway as the challenge address.
  adapter::httpapi::Server taken(so, [](adapter::httpapi::Request&) { return adapter::httpapi::Response(); });
  ASSERT_TRUE(taken.Start());
  auto s = NewServer(BaseConfig("taken.kovrin-test.example"),
                     {[&](GatewayServer& g) { g.SetAutocertAddrs("127.0.0.1:0", taken.Addr()); }});
  ASSERT_TRUE(s) << s.error().message();
  GatewayServer& gw = **s;
  std::thread serving([&] { EXPECT_TRUE(gw.Start()); });
  ASSERT_TRUE(waiting_->WaitFor("gateway_listening"));
  // Looked up with no further wait, so the test depends on the challenge failure being logged
  // before gateway_listening.
  auto failed = sink_->Records("http01_challenge_error");
  ASSERT_EQ(failed.size(), 1u) << sink_->Text();
  EXPECT_EQ(failed[0]["component"], "gateway");
  EXPECT_NE(std::string(failed[0]["error"]).find("Address already in use"), std::string::npos);
  ASSERT_TRUE(gw.Shutdown(base::Duration()));
  serving.join();
}

}  // namespace
}  // namespace kovrin::gateway
