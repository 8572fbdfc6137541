// Units (port::Units) in memory, for tests of the components that make admin
// changes without a database: the writes run on a port::RecordWrites (one
// that stores nothing unless the test gives another), then the entries go to
// a port::AuditAppender (an in-memory ledger), and a failure of either fails
// the unit before `applied` runs. Nothing is undone: a unit whose second
// entry fails keeps its first one in the ledger, and the rows the writes made
// stay; tests that need a unit to fail whole in the database use TestUnits
// (test_units.h). Units commit one at a time. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "port/audit_log.h"
#include "port/record_writes.h"
#include "port/units.h"
#include "support/null_record_writes.h"

namespace kovrin::testing {

class FakeUnits final : public port::Units {
 public:
  // `ledger` and `writes` (when given) must outlive the units.
  explicit FakeUnits(port::AuditAppender& ledger, port::RecordWrites* writes = nullptr)
      : ledger_(ledger), writes_(writes != nullptr ? writes : &null_writes_) {}

  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

  // The next unit fails with `error` before it writes anything, once.
  void FailNextWrites(Error error = Error::Of(base::ErrorKind::kInternal, "test: the unit's writes failed"));
  // Units committed so far.
  int Committed() const;

 private:
  port::AuditAppender& ledger_;
  NullRecordWrites null_writes_;
  port::RecordWrites* writes_;
  mutable std::mutex mu_;      // held across one unit
  std::optional<Error> fail_;  // guarded by mu_
  int committed_ = 0;          // guarded by mu_
};

}  // namespace kovrin::testing
