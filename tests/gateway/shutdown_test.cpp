#include <gtest/gtest.h>

#include "adapter/audit/forwarder.h"
#include "gateway/server.h"
#include "ledger/ledger.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

// The SIEM forwarder reads the ledger: the shutdown stops it before it closes
// the ledger, so no pass runs against a closed ledger while requests drain.
TEST(GatewayShutdown, StopsTheSIEMForwarderAndClosesTheLedger) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gateway.db");
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.SIEMURL = "http://127.0.0.1:9";  // never reached: no pass runs before the shutdown
  auto s = NewServer(cfg);
  ASSERT_TRUE(s) << s.error().message();
  GatewayServer& gw = **s;
  EXPECT_TRUE(gw.siem_forwarder().Running());

  ASSERT_TRUE(gw.Shutdown(Duration()));
  EXPECT_FALSE(gw.siem_forwarder().Running());
  auto appended = gw.ledger().Append({.Action = "CREATE", .ResourceType = "rule"});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().Is(ledger::ErrClosed()));
  EXPECT_TRUE(gw.db().Ping()) << "the database outlives the ledger";
  EXPECT_TRUE(gw.Shutdown(Duration()));
}

}  // namespace
}  // namespace kovrin::gateway
