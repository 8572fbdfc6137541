// Units: record writes and ledger entries in one batch transaction, each in
// a savepoint of its own; the database's link check; lost answers settled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ledger/ledger_fixture.h"
#include "support/break_connection.h"
#include "port/units.h"

namespace kovrin::ledger {
namespace {

using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using testing::LedgerFixture;

class LedgerUnits : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_->ExecScript("CREATE TABLE unit_rows (k TEXT PRIMARY KEY)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO unit_rows (k) VALUES ('taken')"));
    // Entries whose resource id starts with "refused-" are refused by the
    // database.
    ASSERT_TRUE(db_->ExecScript(
        IsSQLite()
            ? "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger WHEN NEW.resource_id LIKE 'refused-%' "
              "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
            : "CREATE FUNCTION refuse_marked() RETURNS trigger AS $$ BEGIN "
              "IF NEW.resource_id LIKE 'refused-%' THEN RAISE EXCEPTION 'refused by test'; END IF; "
              "RETURN NEW; END; $$ LANGUAGE plpgsql; "
              "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger FOR EACH ROW EXECUTE FUNCTION refuse_marked();"));
    ledger_->SetOnChange([this](std::string_view type) {
      std::lock_guard lock(mu_);
      hooked_.emplace_back(type);
    });
  }

  // Rows that insert `keys` into unit_rows, then return `then`.
  static Ledger::UnitRows Insert(std::vector<std::string> keys, Status then = Ok()) {
    return [keys = std::move(keys), then](dbx::Executor& x) -> Status {
      for (const std::string& k : keys) {
        if (auto n = x.Exec("INSERT INTO unit_rows (k) VALUES ($1)", {k}); !n) return n.error();
      }
      return then;
    };
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows = db_->Query("SELECT k FROM unit_rows ORDER BY k");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const dbx::Row& r : *rows) out.push_back(r.As<std::string>(0).value());
    }
    return out;
  }

  std::vector<std::string> Hooked() {
    std::lock_guard lock(mu_);
    return hooked_;
  }
  void ClearHooked() {
    std::lock_guard lock(mu_);
    hooked_.clear();
  }

  // Runs `calls` each on a thread of its own, lined up in order behind an
  // append whose hook holds the writing thread, so that they are written
  // as one batch.
  void LinedUp(const std::vector<std::function<void()>>& calls) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    ledger_->SetOnChange([&](std::string_view type) {
      {
        std::lock_guard lock(mu_);
        hooked_.emplace_back(type);
      }
      if (type != "gate") return;
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
    std::thread gate([&] { MustAppend(Params("CREATE", "gate", "gate")); });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return entered; });
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back(calls[i]);
      while (ledger_->Waiting() != i + 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
    gate.join();
    for (auto& t : threads) t.join();
    ledger_->SetOnChange([this](std::string_view type) {
      std::lock_guard lock(mu_);
      hooked_.emplace_back(type);
    });
  }

  std::mutex mu_;
  std::vector<std::string> hooked_;  // guarded by mu_
};

// One batch of units and plain appends: each that fails (its rows refused
// by the database or by the caller, its entry refused) fails alone with its
// own error and leaves nothing; the others commit linked one to the next,
// their rows with them, and the hook runs once for each entry that is in.
TEST_P(LedgerUnits, ABatchOfUnitsFailsEachAlone) {
  struct Case {
    std::string what;
    std::vector<NewEntryParams> entries;
    Ledger::UnitRows rows;  // null: a plain append of entries[0]
    bool in;
    std::string error;  // a part of the failure's text
    base::ErrorKind kind = base::ErrorKind::kUnset;
  };
  const std::vector<Case> cases = {
      {"plain append", {Params("CREATE", "plain", "p1")}, nullptr, true, ""},
      {"unit", {Params("CREATE", "rule", "u1")}, Insert({"u1"}), true, ""},
      {"unit whose row is taken", {Params("CREATE", "rule", "u2")}, Insert({"u2", "taken"}), false, "",
       base::ErrorKind::kInternal},
      {"unit refused by its writer", {Params("CREATE", "rule", "u3")},
       Insert({"u3"}, port::ErrRecordNotFound()), false, "record not found", base::ErrorKind::kNotFound},
      {"unit whose entry is refused", {Params("CREATE", "rule", "refused-u4")}, Insert({"u4"}), false,
       "insert ledger entry: ", base::ErrorKind::kInternal},
      {"unit of two entries", {Params("CREATE", "group", "u5"), Params("MOVE", "server", "u5")}, Insert({"u5"}),
       true, ""},
      {"unit whose second entry is refused", {Params("CREATE", "group", "u6"), Params("MOVE", "server", "refused-6")},
       Insert({"u6"}), false, "refused by test", base::ErrorKind::kInternal},
      {"refused plain append", {Params("CREATE", "plain", "refused-p2")}, nullptr, false, "refused by test"},
      {"unit of rows only", {}, Insert({"u7"}), true, ""},
      {"last unit", {Params("DELETE", "rule", "u8")}, Insert({"u8"}), true, ""},
  };
  std::vector<Result<std::vector<LedgerEntry>>> got(cases.size(), Error("not run"));
  std::vector<std::function<void()>> calls;
  for (size_t i = 0; i < cases.size(); ++i) {
    calls.push_back([&, i] {
      const Case& c = cases[i];
      if (!c.rows) {
        auto e = ledger_->Append(c.entries[0]);
        got[i] = e ? Result<std::vector<LedgerEntry>>(std::vector<LedgerEntry>{*e}) : e.error();
        return;
      }
      got[i] = ledger_->AppendUnit(c.entries, c.rows);
    });
  }
  LinedUp(calls);
  std::vector<std::string> want_rows = {"taken"}, want_hooked = {"gate"};
  auto head = ledger_->GetBySequence(1).value();
  ASSERT_TRUE(head);
  LedgerEntry at = *head;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(bool(got[i]), c.in) << (got[i] ? "" : got[i].error().message());
    if (!c.in) {
      EXPECT_NE(got[i].error().message().find(c.error), std::string::npos) << got[i].error().message();
      if (c.kind != base::ErrorKind::kUnset) {
        EXPECT_EQ(got[i].error().Kind(), c.kind);
      }
      continue;
    }
    ASSERT_EQ(got[i]->size(), c.entries.size());
    for (const LedgerEntry& e : *got[i]) {
      EXPECT_EQ(e.Sequence, at.Sequence + 1);
      EXPECT_EQ(e.PrevHash, at.EntryHash);
      auto stored = ledger_->GetBySequence(e.Sequence).value();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->EntryID, e.EntryID);
      EXPECT_EQ(stored->EntryHash, e.EntryHash);
      want_hooked.push_back(e.ResourceType);
      at = e;
    }
    if (c.rows) {
      const std::string key = c.what == "unit of rows only" ? "u7" : c.entries[0].ResourceID;
      want_rows.push_back(key);
    }
  }
  std::sort(want_rows.begin(), want_rows.end());
  EXPECT_EQ(Rows(), want_rows);
  EXPECT_EQ(Hooked(), want_hooked);
  EXPECT_EQ(ledger_->Count().value(), at.Sequence);
  const Status valid = ledger_->ValidateAll();
  EXPECT_TRUE(valid) << valid.error().message();
  // Plain appends after the units still link where the chain ends.
  auto next = ledger_->Append(Params("CREATE", "after", "after"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->PrevHash, at.EntryHash);
}

// Units and plain appends from many threads, one in three refused by its
// rows: every success is stored with its rows, no failure left anything, and
// the chain is one.
TEST_P(LedgerUnits, ConcurrentUnitsCommitLinkedBesideRefusedOnes) {
  constexpr int kThreads = 6, kEach = 12;
  std::atomic<int> in{0}, rows_in{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = StrCat("t", t, "-", i);
        if (i % 4 == 3) {
          if (ledger_->Append(Params("CREATE", "plain", id))) ++in;
          continue;
        }
        const bool refuse = i % 3 == 1;
        auto got = ledger_->AppendUnit({Params("CREATE", "rule", id)},
                                       refuse ? Insert({id, "taken"}) : Insert({id}));
        if (bool(got) == refuse) ++wrong;
        if (got) {
          ++in;
          ++rows_in;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ledger_->Count().value(), in.load());
  EXPECT_EQ(static_cast<int>(Rows().size()), rows_in.load() + 1);
  EXPECT_EQ(static_cast<int>(Hooked().size()), in.load());
  // Every stored row has its entry and every rule entry its row.
  auto orphans = db_->QueryRow(
      "SELECT COUNT(*) FROM unit_rows u WHERE u.k <> 'taken' AND NOT EXISTS "
      "(SELECT 1 FROM ledger l WHERE l.resource_id = u.k)");
  EXPECT_EQ((*orphans)->As<int64_t>(0).value(), 0);
  auto unwritten = db_->QueryRow(
      "SELECT COUNT(*) FROM ledger l WHERE l.resource_type = 'rule' AND NOT EXISTS "
      "(SELECT 1 FROM unit_rows u WHERE u.k = l.resource_id)");
  EXPECT_EQ((*unwritten)->As<int64_t>(0).value(), 0);
  const Status valid = ledger_->ValidateAll();
  EXPECT_TRUE(valid) << valid.error().message();
}

// The database checks the link of every entry, whoever writes it: a row whose
// prev_hash is not the entry hash of the entry before it is refused with its
// own text, the first entry must link to zeros, and rows stored before the
// check stay valid.
TEST_P(LedgerUnits, TheDatabaseRefusesAWrongLink) {
  const LedgerEntry first = MustAppend(Params("CREATE", "rule", "r1"));
  const std::string insert =
      "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
      "actor_key_id, actor_role, signatures, ca_timestamp, created_at) "
      "VALUES ($1, $2, $3, $3, 'A', 'b', 'c', '', 'd', 'e', 'null', 'f', 'g')";
  core::ledger::Hash wrong = first.EntryHash;
  wrong[0] ^= 1;
  auto bad = db_->Exec(insert, {"x", int64_t{2}, dbx::Arg::Blob(wrong)});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("LEDGER VIOLATION: prev_hash must be the entry hash of the entry before it"),
            std::string::npos)
      << bad.error().message();
  EXPECT_EQ(dbx::KindOf(bad.error()), dbx::ErrorKind::kConstraint);
  // A gap is still the sequence's refusal, word for word.
  auto gap = db_->Exec(insert, {"y", int64_t{3}, dbx::Arg::Blob(first.EntryHash)});
  ASSERT_FALSE(gap);
  EXPECT_NE(gap.error().message().find("LEDGER VIOLATION: sequence must be monotonically increasing without gaps"),
            std::string::npos);
  EXPECT_TRUE(db_->Exec(insert, {"z", int64_t{2}, dbx::Arg::Blob(first.EntryHash)}));
  EXPECT_EQ(ledger_->Count().value(), 2);
}

TEST_P(LedgerUnits, AnOlderSQLiteTriggerIsReplacedAndItsRowsStayValid) {
  if (!IsSQLite()) GTEST_SKIP() << "PostgreSQL replaces the trigger's function with every start";
  for (int i = 0; i < 3; ++i) MustAppend(Params("CREATE", "rule", StrCat("r", i)));
  ASSERT_TRUE(db_->ExecScript(
      "DROP TRIGGER enforce_sequence_ledger; "
      "CREATE TRIGGER enforce_sequence_ledger BEFORE INSERT ON ledger FOR EACH ROW "
      "WHEN NEW.sequence != (SELECT COALESCE(MAX(sequence), 0) + 1 FROM ledger) "
      "BEGIN SELECT RAISE(ABORT, 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps'); END;"));
  auto again = Ledger::OpenWithDB(*db_, clock_);
  ASSERT_TRUE(again) << again.error().message();
  auto text = db_->QueryRow("SELECT sql FROM sqlite_master WHERE name = 'enforce_sequence_ledger'");
  EXPECT_NE((*text)->As<std::string>(0).value().find("prev_hash"), std::string::npos);
  EXPECT_TRUE((*again)->ValidateAll());
  auto bad = db_->Exec(
      "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
      "actor_key_id, actor_role, signatures, ca_timestamp, created_at) "
      "VALUES ('x', 4, zeroblob(32), zeroblob(32), 'A', 'b', 'c', '', 'd', 'e', 'null', 'f', 'g')");
  EXPECT_FALSE(bad);
  EXPECT_TRUE((*again)->Append(Params("CREATE", "rule", "r3")));
}

// Two gateways on one database after a failover that lost the last entry of
// one of them: the other took that sequence with an entry of its own. The
// first still trusts the head it wrote; the database refuses its next entry
// for the wrong link, and the ledger links it again to the real head.
TEST_P(LedgerUnits, AStaleTrustedHeadCannotFork) {
  auto other_db = Connect();
  ASSERT_TRUE(other_db);
  auto other = Ledger::OpenWithDB(*other_db, clock_);
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) MustAppend(Params("CREATE", "rule", StrCat("a", i)));  // this ledger trusts entry 3
  const LedgerEntry lost = ledger_->GetBySequence(3).value().value();
  // The failover: entry 3 is gone, and the other gateway wrote its own 3.
  BehindTheTriggers("DELETE FROM ledger WHERE sequence = 3");
  auto replaced = (*other)->Append(Params("CREATE", "rule", "b3"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_EQ(replaced->Sequence, 3);
  ASSERT_NE(replaced->EntryHash, lost.EntryHash);
  // This ledger's next entry would link to the lost one.
  auto next = ledger_->Append(Params("CREATE", "rule", "a4"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Sequence, 4);
  EXPECT_EQ(next->PrevHash, replaced->EntryHash);
  // And a unit of it too.
  auto unit = ledger_->AppendUnit({Params("CREATE", "rule", "a5")}, Insert({"a5"}));
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(unit->front().PrevHash, next->EntryHash);
  const Status valid = ledger_->ValidateAll();
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE((*other)->ValidateAll());
}

using kovrin::testing::BreakOnce;

// How many server sessions have `pid`, or -1 when that cannot be read.
int64_t SessionsWithPID(dbx::DB& db, int64_t pid) {
  auto row = db.QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid});
  if (!row || !row->has_value()) return -1;
  return (*row)->As<int64_t>(0).value();
}

// A batch whose commit (or whose one statement) was sent and lost its answer
// is settled before anyone is answered: what the database holds is what the
// caller hears, the hook and the rows included.
TEST_P(LedgerUnits, ALostAnswerIsSettledAsTheDatabaseHasIt) {
  if (IsSQLite()) GTEST_SKIP() << "SQLite never loses an answer";
  struct Case {
    std::string what;
    std::string prefix;  // the statement whose connection breaks
    dbx::SendPoint point;
    bool unit;
    bool entries = true;
    bool in;
    bool unknown = false;
  };
  const std::vector<Case> cases = {
      {"a plain batch, after it went out", "SELECT seq, prev, hash", dbx::SendPoint::kAfter, false, true, true},
      {"a plain batch, before it went out", "SELECT seq, prev, hash", dbx::SendPoint::kBefore, false, true, false},
      {"a unit's commit, after it went out", "COMMIT", dbx::SendPoint::kAfter, true, true, true},
      {"a unit's commit, before it went out", "COMMIT", dbx::SendPoint::kBefore, true, true, false},
      {"a lone trusted append, after it went out", "WITH append_lock", dbx::SendPoint::kAfter, false, true, true},
      {"a unit without entries", "COMMIT", dbx::SendPoint::kAfter, true, false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh ledger links its first append through the database; one that
    // just wrote trusts its head.
    auto fresh = Ledger::OpenWithDB(*db_, clock_);
    ASSERT_TRUE(fresh);
    Ledger& l = *(c.prefix == "WITH append_lock" ? ledger_ : *fresh);
    if (&l == ledger_.get()) {
      // The second of two appends in a row finds the head it wrote.
      ASSERT_TRUE(ledger_->Append(Params("CREATE", "warm", StrCat("warm", n, "a"))));
      ASSERT_TRUE(ledger_->Append(Params("CREATE", "warm", StrCat("warm", n, "b"))));
    }
    const int64_t before = ledger_->Count().value();
    const auto rows_before = Rows();
    ClearHooked();
    std::vector<std::string> hooked;
    l.SetOnChange([&](std::string_view type) { hooked.emplace_back(type); });
    const std::string id = StrCat("lost", n++);
    Result<std::vector<LedgerEntry>> got = Error("not run");
    {
      BreakOnce brk(c.prefix, c.point);
      if (c.unit) {
        got = l.AppendUnit(c.entries ? std::vector<NewEntryParams>{Params("CREATE", "rule", id)}
                                     : std::vector<NewEntryParams>{},
                           Insert({id}));
      } else {
        auto e = l.Append(Params("CREATE", "rule", id));
        got = e ? Result<std::vector<LedgerEntry>>(std::vector<LedgerEntry>{*e}) : e.error();
      }
      ASSERT_TRUE(brk.fired());
    }
    const int64_t after = ledger_->Count().value();
    const auto rows_after = Rows();
    if (c.unknown) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(port::ErrOutcomeUnknown())) << got.error().message();
      continue;
    }
    ASSERT_EQ(bool(got), c.in) << (got ? "" : got.error().message());
    EXPECT_EQ(after, before + (c.in ? 1 : 0));
    EXPECT_EQ(rows_after.size(), rows_before.size() + (c.unit && c.in ? 1 : 0));
    EXPECT_EQ(hooked, c.in ? std::vector<std::string>{"rule"} : std::vector<std::string>{});
    if (c.in) {
      auto stored = ledger_->GetBySequence(after).value();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->EntryID, got->front().EntryID);
      EXPECT_EQ(stored->EntryHash, got->front().EntryHash);
      EXPECT_EQ(stored->PrevHash, got->front().PrevHash);
    } else {
      EXPECT_EQ(dbx::KindOf(got.error()), dbx::ErrorKind::kConnection) << got.error().message();
    }
    l.SetOnChange(nullptr);
  }
  const Status valid = ledger_->ValidateAll();
  EXPECT_TRUE(valid) << valid.error().message();
  // Writes go on.
  EXPECT_TRUE(ledger_->AppendUnit({Params("CREATE", "rule", "end")}, Insert({"end"})));
}

// The append whose answer was lost may not have run yet when its caller
// hears of the loss: here it waits in the server for a lock on the ledger
// table (which readers do not wait for) and would commit once granted. The
// caller is answered only once that session has ended, with what the
// database then holds, and nothing of it comes in afterwards.
TEST_P(LedgerUnits, ALostAppendStillWaitingInTheServerIsSettledAsItEnds) {
  if (IsSQLite()) GTEST_SKIP() << "SQLite never loses an answer";
  struct Case {
    std::string what;
    std::string prefix;  // the statement whose connection breaks
    bool trusted;  // the ledger trusts the head it wrote
  };
  const std::vector<Case> cases = {
      {"a lone append through the database's link", "SELECT seq, prev, hash", false},
      {"a lone append to a trusted head", "WITH append_lock", true},
  };
  // One connection, so that every statement is prepared on the one that
  // breaks before the table is locked (a preparation would wait for the lock
  // in this thread).
  auto one = OpenDB("ledger.db", {.MaxOpenConns = 1, .MaxIdleConns = 1});
  ASSERT_TRUE(one);
  auto blocker = Connect();
  ASSERT_TRUE(blocker);
  auto gone = [&](int64_t pid) { return SessionsWithPID(*blocker, pid) == 0; };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = Ledger::OpenWithDB(*one, clock_);
    ASSERT_TRUE(opened);
    Ledger& l = **opened;
    if (c.trusted) {
      // The second of two appends linked by the database finds the head it
      // wrote; the third goes to the trusted head, and prepares that.
      for (const char* k : {"a", "b", "c"}) {
        ASSERT_TRUE(l.Append(Params("CREATE", "warm", StrCat("warm-waiting", n, k))));
      }
    }
    auto pid_row = one->QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid_row && pid_row->has_value());
    const int64_t pid = (*pid_row)->As<int64_t>(0).value();
    const int64_t before = ledger_->Count().value();
    std::vector<std::string> hooked;
    l.SetOnChange([&](std::string_view type) { hooked.emplace_back(type); });
    Result<LedgerEntry> got = Error("not run");
    const Status held = blocker->WithTx([&](dbx::Tx& tx) -> Status {
      if (auto st = tx.ExecScript("LOCK TABLE ledger IN SHARE MODE"); !st) return st;
      BreakOnce brk(c.prefix, dbx::SendPoint::kAfter);
      got = l.Append(Params("CREATE", "rule", StrCat("waiting", n++)));
      EXPECT_TRUE(brk.fired());
      // Answered while the lock still holds: the session is gone already.
      auto row = tx.QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid});
      if (!row) return row.error();
      EXPECT_EQ((*row)->As<int64_t>(0).value(), 0) << "the lost append's session still runs";
      return Ok();
    });
    ASSERT_TRUE(held) << held.error().message();
    l.SetOnChange(nullptr);
    // Whatever that session would still do is done once it is gone.
    EXPECT_TRUE(kovrin::testing::Eventually([&] { return gone(pid); }));
    const int64_t after = ledger_->Count().value();
    if (got) {
      EXPECT_EQ(after, before + 1);
      EXPECT_EQ(hooked, std::vector<std::string>{"rule"});
    } else {
      EXPECT_EQ(after, before) << got.error().message();
      EXPECT_EQ(dbx::KindOf(got.error()), dbx::ErrorKind::kConnection) << got.error().message();
      EXPECT_TRUE(hooked.empty());
    }
  }
  const Status valid = ledger_->ValidateAll();
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(ledger_->Append(Params("CREATE", "rule", "after-waiting")));
}

KOVRIN_BOTH_BACKENDS(LedgerUnits);

}  // namespace
}  // namespace kovrin::ledger
