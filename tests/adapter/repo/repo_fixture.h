// A fresh database per test, SQLite or the PostgreSQL test server, for the
// tests that must hold on both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbx/db.h"
#include "support/pg_test_db.h"
#include "support/test_env.h"

namespace kovrin::adapter::repo::testing {

enum class Backend { kSQLite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::kSQLite ? "SQLite" : "Postgres";
}

class DBFixture : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", server);
      auto pg = kovrin::testing::TestPostgresDatabase::Create(server);
      ASSERT_TRUE(pg) << pg.error().message();
      pg_ = std::move(*pg);
    }
    db_ = Connect();
    ASSERT_NE(db_, nullptr);
  }

  void TearDown() override {
    db_.reset();
    pg_.reset();
  }

  // Another handle on the same database, as a second gateway would have.
  std::unique_ptr<dbx::DB> Connect() {
    auto db = IsSQLite() ? dbx::Open("sqlite", dbx::SQLiteDSN(dir_.Sub("repo.db")))
                         : dbx::Open("postgres", pg_->conninfo());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    auto st = (*db)->Ping();
    EXPECT_TRUE(st) << st.error().message();
    return std::move(*db);
  }

  bool IsSQLite() const { return GetParam() == Backend::kSQLite; }

  // Runs SQL behind the store's back.
  void Raw(const std::string& sql) {
    auto st = db_->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  // The first column of the first row of `sql`, as text.
  std::string RawText(const std::string& sql, std::initializer_list<dbx::Arg> args = {}) {
    auto row = db_->QueryRow(sql, args);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return "<no row>";
    if ((*row)->IsNull(0)) return "<null>";
    std::string out;
    EXPECT_TRUE((*row)->Get(0, out));
    return out;
  }

  kovrin::testing::TempDir dir_;
  std::unique_ptr<kovrin::testing::TestPostgresDatabase> pg_;
  std::unique_ptr<dbx::DB> db_;
};

#define KOVRIN_REPO_BACKENDS(suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                             \
                           ::testing::Values(::kovrin::adapter::repo::testing::Backend::kSQLite,        \
                                             ::kovrin::adapter::repo::testing::Backend::kPostgres),     \
                           ::kovrin::adapter::repo::testing::BackendName)

}  // namespace kovrin::adapter::repo::testing
