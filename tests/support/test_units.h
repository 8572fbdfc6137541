// Real units for module tests: the record store, the channel store, the
// client-policy store and the ledger on a test database (a fresh SQLite file
// or PostgreSQL database, see db_backend.h), built as the gateway builds
// them, and a port::Units over them that makes the next unit fail on demand
// with a real refusal of the database.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/record_writer.h"
#include "adapter/repo/store.h"
#include "adapter/repo/units.h"
#include "base/error.h"
#include "base/time.h"
#include "dbx/db.h"
#include "ledger/ledger.h"
#include "port/units.h"

namespace kovrin::testing {

class TestUnits final : public port::Units {
 public:
  // Builds the stores and the ledger on `db` (which must outlive them) and
  // adds the test's fault triggers to the database: an entry whose resource
  // id starts with "kovrin-test-refused" is refused, and one of
  // "kovrin-test-commit-fault" makes its transaction's COMMIT fail (a
  // deferred foreign key).
  [[nodiscard]] static Result<std::unique_ptr<TestUnits>> Open(dbx::DB& db, const Clock& clock = base::SystemClock());

  // port::Units: the real units, with the fault asked for, if any, applied
  // to this unit (then forgotten).
  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

  // The next unit committed here fails, once:
  // - its writes run and then fail with `error` (kept as it is): nothing of
  //   the unit is written;
  void FailNextWrites(Error error = Error::Of(base::ErrorKind::kInternal, "test: the unit's writes failed"));
  // - the database refuses its entry: "insert ledger entry: ...", kInternal;
  void FailNextEntry();
  // - its COMMIT fails ("insert ledger entry: dbx: commit: ..."), as does
  //   every unit or append that shares its batch transaction.
  void FailNextCommit();

  // The writes on the shared database (each its own statement, hooks after).
  port::RecordWrites& writes() { return *writes_; }
  adapter::repo::Store& store() { return *store_; }
  adapter::repo::NotifyStore& channels() { return *channels_; }
  adapter::repo::ClientPolicyStore& policies() { return *policies_; }
  ledger::Ledger& ledger() { return *ledger_; }
  // The real units, without faults.
  port::Units& real() { return *units_; }

 private:
  enum class Fault { kNone, kWrites, kEntry, kCommit };
  TestUnits() = default;
  Fault TakeFault(Error& error);

  std::unique_ptr<adapter::repo::Store> store_;
  std::unique_ptr<adapter::repo::NotifyStore> channels_;
  std::unique_ptr<adapter::repo::ClientPolicyStore> policies_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<adapter::repo::Units> units_;
  std::unique_ptr<adapter::repo::RecordWriter> writes_;
  std::mutex mu_;
  Fault fault_ = Fault::kNone;  // guarded by mu_
  Error fault_error_{""};       // guarded by mu_
};

}  // namespace kovrin::testing
