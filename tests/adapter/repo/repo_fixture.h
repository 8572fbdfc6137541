// A fresh database per test, SQLite or the PostgreSQL test server, for the
// tests that must hold on both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbx/db.h"
#include "support/db_backend.h"

namespace kovrin::adapter::repo::testing {

using kovrin::testing::Backend;

class DBFixture : public kovrin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = Connect();
    ASSERT_NE(db_, nullptr);
  }

  void TearDown() override {
    db_.reset();
    pg_.reset();
  }

  // Another handle on the same database, as a second gateway would have.
  std::unique_ptr<dbx::DB> Connect() { return OpenDB("repo.db"); }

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

  std::unique_ptr<dbx::DB> db_;
};

}  // namespace kovrin::adapter::repo::testing

#define KOVRIN_REPO_BACKENDS(suite) KOVRIN_BOTH_BACKENDS(suite)
