// A world per test on a fresh database, SQLite or PostgreSQL.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/db_backend.h"
#include "webadmin/world.h"

namespace kovrin::webadmin::testing {

using Status2 = std::pair<int, std::string>;

class ActionsFixture : public kovrin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    // A new file per world: the ledger on it starts empty too.
    db_ = OpenDB("webadmin-" + std::to_string(++worlds_) + ".db");
    ASSERT_NE(db_, nullptr);
    w_ = std::make_unique<World>(*db_, dir_.path().string());
  }
  void TearDown() override {
    w_.reset();
    db_.reset();
    pg_.reset();
  }

  // A new world on a new database, for one row of a table.
  void Fresh() {
    TearDown();
    if (IsSQLite()) {
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(dir_.Sub(std::string("webadmin.db") + suffix));
    }
    SetUp();
  }

  // Both ledgers' entries: the capturing one's and the units'.
  size_t Entries() const { return w_->AllEntries().size(); }
  core::ledger::LedgerEntry Last() const {
    auto e = w_->AllEntries();
    KOVRIN_CHECK(!e.empty());
    return e.back();
  }
  // The entries the units wrote, and the last of them.
  size_t UnitEntries() { return w_->Recorded().size(); }
  core::ledger::LedgerEntry LastUnitEntry() const {
    auto e = w_->Recorded();
    KOVRIN_CHECK(!e.empty());
    return e.back();
  }
  std::string StoredText(const std::string& sql, const std::string& id) {
    auto row = db_->QueryRow(sql, {dbx::Arg(id)});
    if (!row || !*row) return "<none>";
    std::string out;
    if ((*row)->IsNull(0)) return "<null>";
    KOVRIN_CHECK((*row)->Get(0, out));
    return out;
  }
  int64_t StoredInt(const std::string& sql, const std::string& id) {
    auto row = db_->QueryRow(sql, {dbx::Arg(id)});
    KOVRIN_CHECK(row.ok() && row->has_value());
    int64_t out = -1;
    KOVRIN_CHECK((*row)->Get(0, out));
    return out;
  }

  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<World> w_;
  int worlds_ = 0;
};

}  // namespace kovrin::webadmin::testing
