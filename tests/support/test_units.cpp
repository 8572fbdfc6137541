/*
 * Puts the real stores and ledger on a test database and lets a test make one later Commit fail. A
 * FailNext call sets a single pending fault, replacing any earlier one; the next Commit takes and
 * clears it under the mutex, then runs the real units with either a failing write callback or an
 * extra marker entry. Triggers installed by Open recognise the marker by its resource id, so that
 * failure comes from the database itself.
 */
#include "support/test_units.h"

#include "adapter/notify/secret_box.h"

namespace kovrin::testing {
namespace {

// Both fault scripts below match these texts as LIKE prefixes, so a changed marker must be changed
// in each script as well.
constexpr std::string_view kRefusedMarker = "kovrin-test-refused";
constexpr std::string_view kCommitFaultMarker = "kovrin-test-commit-fault";

// The refusal is immediate; the commit fault is a row that breaks a deferred
// foreign key, checked only when the transaction commits.
constexpr std::string_view kSQLiteFaults = R"sql(
CREATE TABLE IF NOT EXISTS kovrin_test_fault_target (k TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS kovrin_test_commit_fault (
  ref TEXT REFERENCES kovrin_test_fault_target (k) DEFERRABLE INITIALLY DEFERRED);
CREATE TRIGGER IF NOT EXISTS kovrin_test_refuse BEFORE INSERT ON ledger
WHEN NEW.resource_id LIKE 'kovrin-test-refused%'
BEGIN SELECT RAISE(ABORT, 'refused by the test database'); END;
CREATE TRIGGER IF NOT EXISTS kovrin_test_commit_fault AFTER INSERT ON ledger
WHEN NEW.resource_id LIKE 'kovrin-test-commit-fault%'
BEGIN INSERT INTO kovrin_test_commit_fault (ref) VALUES ('missing'); END;
)sql";

// One function serves both faults. It must return NEW, since a BEFORE row trigger that returns
// null drops the row. PostgreSQL has no CREATE TRIGGER IF NOT EXISTS, so the DO block swallows
// duplicate_object and the script can run again on the same database.
constexpr std::string_view kPostgresFaults = R"sql(
CREATE TABLE IF NOT EXISTS kovrin_test_fault_target (k TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS kovrin_test_commit_fault (
  ref TEXT REFERENCES kovrin_test_fault_target (k) DEFERRABLE INITIALLY DEFERRED);
CREATE OR REPLACE FUNCTION kovrin_test_faults() RETURNS trigger AS $$ BEGIN
  IF NEW.resource_id LIKE 'kovrin-test-refused%' THEN RAISE EXCEPTION 'refused by the test database'; END IF;
  IF NEW.resource_id LIKE 'kovrin-test-commit-fault%' THEN
    INSERT INTO kovrin_test_commit_fault (ref) VALUES ('missing');
  END IF;
  RETURN NEW;
END; $$ LANGUAGE plpgsql;
DO $$ BEGIN
  CREATE TRIGGER kovrin_test_faults BEFORE INSERT ON ledger FOR EACH ROW EXECUTE FUNCTION kovrin_test_faults();
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;
)sql";

core::ledger::NewEntryParams Marker(std::string_view marker) {
  core::ledger::NewEntryParams p;
  p.Action = "TEST";
  p.ResourceType = "test_fault";
  p.ResourceID = std::string(marker);
  p.ActorKeyID = "test";
  p.ActorRole = "test";
  return p;
}

}  // namespace

Result<std::unique_ptr<TestUnits>> TestUnits::Open(dbx::DB& db, const Clock& clock) {
  auto t = std::unique_ptr<TestUnits>(new TestUnits());
  auto store = adapter::repo::New(db, logging::Default(), clock);
  if (!store) return store.error();
  t->store_ = std::move(*store);
  auto box = adapter::notify::SecretBox::FromKey(Bytes(32, 7));
  if (!box) return box.error();
  auto channels = adapter::repo::NewNotifyStore(db, std::make_shared<adapter::notify::SecretBox>(*box));
  if (!channels) return channels.error();
  t->channels_ = std::move(*channels);
  auto policies = adapter::repo::NewClientPolicyStore(db, clock);
  if (!policies) return policies.error();
  t->policies_ = std::move(*policies);
  auto ledger = ledger::Ledger::OpenWithDB(db, clock);
  if (!ledger) return ledger.error();
  t->ledger_ = std::move(*ledger);
  // Runs after the stores and the ledger are open, because the triggers need the ledger table to
  // exist.
  if (auto st = db.ExecScript(db.Dialect() == dbx::Dialect::kSQLite ? kSQLiteFaults : kPostgresFaults); !st) {
    return st.error().Wrap("test units: fault triggers");
  }
  // Both are built from objects that t owns. Their members are declared after the stores and the
  // ledger, so they are destroyed first.
  t->units_ = std::make_unique<adapter::repo::Units>(*t->store_, t->channels_.get(), t->policies_.get(), *t->ledger_);
  t->writes_ = std::make_unique<adapter::repo::RecordWriter>(*t->store_, t->channels_.get(), t->policies_.get());
  return t;
}

void TestUnits::FailNextWrites(Error error) {
  std::lock_guard lock(mu_);
  fault_ = Fault::kWrites;
  fault_error_ = std::move(error);
}

void TestUnits::FailNextEntry() {
  std::lock_guard lock(mu_);
  fault_ = Fault::kEntry;
}

void TestUnits::FailNextCommit() {
  std::lock_guard lock(mu_);
  fault_ = Fault::kCommit;
}

// Reading and resetting under one lock gives the fault to exactly one of several concurrent Commit
// calls.
TestUnits::Fault TestUnits::TakeFault(Error& error) {
  std::lock_guard lock(mu_);
  error = fault_error_;
  return std::exchange(fault_, Fault::kNone);
}

Result<std::vector<core::ledger::LedgerEntry>> TestUnits::Commit(
    const port::UnitWrites& write, const std::vector<core::ledger::NewEntryParams>& entries,
    const port::UnitApplied& applied) {
  Error error("");
  const Fault fault = TakeFault(error);
  switch (fault) {
    case Fault::kNone:
      return units_->Commit(write, entries, applied);
    case Fault::kWrites:
      // The caller's writes run first, so their own error wins; the injected one is returned only
      // when they succeed or there are none.
      return units_->Commit(
          [&](port::RecordWrites& w) -> Status {
            if (write) {
              if (Status st = write(w); !st) return st;
            }
            return error;
          },
          entries, applied);
    case Fault::kEntry:
    case Fault::kCommit: {
      // One more entry, last, that the database refuses or that fails the
      // commit: the unit never stands, so nobody sees it.
      std::vector<core::ledger::NewEntryParams> more = entries;
      // Added to a copy, so the caller's list stays as it was: with two entries from the caller,
      // units_ gets three.
      more.push_back(Marker(fault == Fault::kEntry ? kRefusedMarker : kCommitFaultMarker));
      return units_->Commit(write, more, applied);
    }
  }
  return units_->Commit(write, entries, applied);
}

}  // namespace kovrin::testing
