// Tests that must hold on both databases: each runs once on a fresh SQLite
// file and once on a database of its own on the PostgreSQL test server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "dbx/db.h"
#include "support/pg_test_db.h"
#include "support/test_env.h"

namespace kovrin::testing {

enum class Backend { kSQLite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::kSQLite ? "SQLite" : "Postgres";
}

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  // For PostgreSQL, creates the test's database (the test is skipped without
  // the test server, or fails under CI=true). A fixture's own SetUp calls this
  // first and returns when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    if (IsSQLite()) return;
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", server);
    auto pg = TestPostgresDatabase::Create(server);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = std::move(*pg);
  }

  bool IsSQLite() const { return GetParam() == Backend::kSQLite; }

  // A new handle on the test's database, pinged, as another gateway would
  // have: the file `sqlite_file` in the test's directory, or the PostgreSQL
  // database. nullptr (and a failed test) when it cannot be opened.
  std::unique_ptr<dbx::DB> OpenDB(std::string_view sqlite_file, const dbx::PoolOptions& opts = {}) {
    auto db = IsSQLite() ? dbx::Open("sqlite", dbx::SQLiteDSN(dir_.Sub(sqlite_file)), opts)
                         : dbx::Open("postgres", pg_->conninfo(), opts);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    auto st = (*db)->Ping();
    EXPECT_TRUE(st) << st.error().message();
    return std::move(*db);
  }

  TempDir dir_;
  std::unique_ptr<TestPostgresDatabase> pg_;
};

}  // namespace kovrin::testing

// Runs every test of `suite` (a BackendTest) on both databases.
#define KOVRIN_BOTH_BACKENDS(suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Both, suite,                                                                 \
                           ::testing::Values(::kovrin::testing::Backend::kSQLite,                       \
                                             ::kovrin::testing::Backend::kPostgres),                    \
                           ::kovrin::testing::BackendName)
