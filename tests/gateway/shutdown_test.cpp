#include <gtest/gtest.h>

#include <filesystem>

#include "adapter/audit/forwarder.h"
#include "dbx/db.h"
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
  EXPECT_TRUE(gw.Shutdown(Duration()));
}

// The database closes last, so SQLite's write-ahead log is in the database
// file: a copy of the file alone (what a backup of it gets) holds what was
// written.
TEST(GatewayShutdown, ClosesTheDatabaseSoTheFileAloneHoldsEverything) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gateway.db");
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  auto s = NewServer(cfg);
  ASSERT_TRUE(s) << s.error().message();
  GatewayServer& gw = **s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gw.ledger().Append({.Action = "CREATE", .ResourceType = "rule"}));

  ASSERT_TRUE(gw.Shutdown(Duration()));
  auto ping = gw.db().Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(dbx::ErrClosed()));
  const std::string copy = dir.Sub("copy.db");
  std::filesystem::copy_file(cfg.DBPath, copy);
  auto db = dbx::Open("sqlite", dbx::SQLiteDSN(copy));
  ASSERT_TRUE(db) << db.error().message();
  auto row = (*db)->QueryRow("SELECT count(*) FROM ledger");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(*row);
  auto n = (*row)->As<int64_t>(0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

}  // namespace
}  // namespace kovrin::gateway
