// One ledger on a fresh database, SQLite or PostgreSQL, for the tests that
// must hold for both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/strings.h"
#include "dbx/db.h"
#include "ledger/ledger.h"
#include "support/db_backend.h"

namespace kovrin::ledger::testing {

using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using kovrin::testing::Backend;
using kovrin::testing::BackendName;

class LedgerFixture : public kovrin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = Connect();
    ASSERT_TRUE(db_);
    auto l = Ledger::OpenWithDB(*db_, clock_);
    ASSERT_TRUE(l) << l.error().message();
    ledger_ = std::move(*l);
  }

  void TearDown() override {
    ledger_.reset();
    db_.reset();
    pg_.reset();
  }

  // Another handle on the same database, as a second gateway would have.
  std::unique_ptr<dbx::DB> Connect() { return OpenDB("ledger.db"); }

  std::string SQLitePath() const { return dir_.Sub("ledger.db"); }

  // Runs `sql` with the append-only triggers out of the way, as someone with
  // direct access to the database could, then puts them back.
  void BehindTheTriggers(const std::string& sql) {
    const std::string drop =
        IsSQLite() ? "DROP TRIGGER prevent_update_ledger; DROP TRIGGER prevent_delete_ledger; "
                     "DROP TRIGGER enforce_sequence_ledger;"
                   : "DROP TRIGGER prevent_update_ledger ON ledger; DROP TRIGGER prevent_delete_ledger ON ledger; "
                     "DROP TRIGGER enforce_sequence_ledger ON ledger;";
    ASSERT_TRUE(db_->ExecScript(drop));
    auto st = db_->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().message();
    auto again = Ledger::OpenWithDB(*db_, clock_);  // the schema script restores them
    ASSERT_TRUE(again) << again.error().message();
  }

  LedgerEntry MustAppend(const NewEntryParams& p) {
    auto e = ledger_->Append(p);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : LedgerEntry{};
  }

  static NewEntryParams Params(std::string action, std::string type, std::string id, std::string payload = "") {
    NewEntryParams p;
    p.Action = std::move(action);
    p.ResourceType = std::move(type);
    p.ResourceID = std::move(id);
    p.Payload = std::move(payload);
    p.ActorKeyID = "actor-1";
    p.ActorRole = "admin";
    return p;
  }

  kovrin::testing::FakeClock clock_{Time::FromUnix(1767225600, 123456789)};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<Ledger> ledger_;
};

}  // namespace kovrin::ledger::testing
