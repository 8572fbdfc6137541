// The CA hub inside the assembled gateway: mounted on "GET /v1/ca/ws" only,
// a CA's root certificate promotes the pending root signer whose key it
// carries, and the shutdown ends the CA sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapter/castore/hub.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "gateway/root_certs.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "gateway/server.h"
#include "support/ca_peer/test_ca.h"
#include "support/capture_sink.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using base::StrCat;

// A log sink that wakes waiters on every line.
class NotifyingSink final : public logging::Sink {
 public:
  // The line is stored first and mu_ taken afterwards, so a waiter between its test and its sleep
  // cannot miss the notification.
  void Write(std::string_view line) override {
    capture.Write(line);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Looks for a record with this message rather than for text within a line, and gives up after 10
  // seconds.
  bool WaitFor(std::string_view msg) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !capture.Records(msg).empty(); });
  }
  kovrin::testing::CaptureSink capture;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Follows one signer from pending to root: it is written to the database before the gateway
// exists, promoted when the CA connects, and read back from the gateway's store.
TEST(GatewayCALinkTest, MountedHubPromotesTheRootAndClosesAtShutdown) {
  kovrin::testing::TempDir dir;
  const auto roots = testing::MakeRootCerts({"ed25519"});
  ASSERT_EQ(roots.size(), 1u) << "python3 with cryptography is needed";
  const Bytes& root_key = roots[0].raw_key;
  {
    // A pending signer whose key the CA's root certificate carries.
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("gw.db")), {});
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = adapter::repo::New(**db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    core::signer::SignerRecord s;
    s.SignerID = "phone-1";
    s.Name = "Root phone";
    s.PublicKey = root_key;
    s.KeyType = "ed25519";
    s.VerificationCode = "1234";
    // Approved and Role are left at their defaults, so the checks below can only pass through the
    // promotion. The block ends here, which releases this store and database handle before the
    // gateway opens the same file.
    ASSERT_TRUE((*store)->InsertSigner(s).ok());
  }
  auto sink = std::make_shared<NotifyingSink>();
  const logging::Logger before = logging::Default();
  logging::SetDefault(logging::Logger(logging::Level::kInfo, logging::Format::kJSON, sink));
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gw.db");
  cfg.CAToken = "tok";
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  auto server = NewServer(cfg);
  ASSERT_TRUE(server.ok()) << server.error().message();
  GatewayServer& gw = **server;
  std::thread serving([&] { EXPECT_TRUE(gw.Start().ok()); });
  std::string addr;
  // The port is chosen at binding, so the address stays empty until then. The loop allows 1000
  // rounds of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && addr.empty(); ++i) {
    addr = gw.Addr();
    if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(addr.empty());

  // Returns just the HTTP status as text; the body is discarded.
  auto status = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(StrCat("http://", addr, "/v1/ca/ws"));
    return kovrin::testing::RunCommand(argv).out;
  };
  // The three answers separate the checks in turn: wrong method, missing token, and a right token
  // without a WebSocket upgrade.
  EXPECT_EQ(status({"-X", "POST"}), "405");
  EXPECT_EQ(status({}), "401");  // no token
  EXPECT_EQ(status({"-H", "X-CA-Token: tok"}), "400");  // admitted, but no WebSocket handshake

  kovrin::testing::TestCAOptions o;
  o.url = StrCat("ws://", addr, "/v1/ca/ws");
  o.token = "tok";
  const Bytes& cert = roots[0].cert;
  o.root_certs_b64 = {base::Base64Encode(cert)};
  kovrin::testing::TestCA ca(o);
  ASSERT_TRUE(ca.Start().ok());
  EXPECT_TRUE(ca.acked());
  // The promotion is awaited through its log record, since the store may be read only once it is
  // done. The bootstrap_auto_promote record is then looked up without waiting, so it has to be
  // written before this one.
  ASSERT_TRUE(sink->WaitFor("bootstrap_root_promoted"));
  EXPECT_TRUE(gw.ca_hub().IsConnected());
  auto promoted = sink->capture.Records("bootstrap_auto_promote");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0]["signer_id"], "phone-1");
  EXPECT_EQ(promoted[0]["component"], "bootstrap");
  auto signers = gw.store().LoadSigners();
  ASSERT_TRUE(signers.ok());
  ASSERT_EQ(signers->size(), 1u);
  EXPECT_EQ((*signers)[0].Role, "root");
  EXPECT_TRUE((*signers)[0].Approved);
  EXPECT_EQ((*signers)[0].IdentityCert, cert);
  // The code "1234" from the pending record is cleared by the promotion.
  EXPECT_EQ((*signers)[0].VerificationCode, "");

  ASSERT_TRUE(gw.Shutdown(base::Duration::Seconds(5)).ok());
  serving.join();
  // The end of the session is checked from both sides: first at the CA peer, then in the gateway's
  // hub.
  EXPECT_TRUE(ca.WaitClosed());
  EXPECT_FALSE(gw.ca_hub().IsConnected());
  logging::SetDefault(before);
}

}  // namespace
}  // namespace kovrin::gateway
