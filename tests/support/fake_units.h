// Units in memory for tests of the surfaces of admin changes (routes,
// actions): a unit's writes run on the port::RecordWrites given (or on
// writes that store nothing), then its entries are appended one by one to
// the ledger given, then `applied` runs. There is no transaction: a unit
// whose append fails keeps the writes before it. How units stand up to a
// failing database is tested on real ones (test_units.h).
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "port/audit_log.h"
#include "port/record_writes.h"
#include "port/units.h"
#include "support/null_record_writes.h"

namespace kovrin::testing {

// Thread-safe; one unit at a time.
class FakeUnits final : public port::Units {
 public:
  // `audit` (and `writes`, when given) must outlive the units.
  explicit FakeUnits(port::AuditAppender& audit, port::RecordWrites* writes = nullptr)
      : audit_(audit), writes_(writes != nullptr ? *writes : null_writes_) {}

  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

  // The next unit fails with `error` (kept as it is) before anything of it
  // runs, once.
  void FailNext(Error error);
  // How many units committed.
  int Committed() const;

 private:
  port::AuditAppender& audit_;
  NullRecordWrites null_writes_;
  port::RecordWrites& writes_;
  mutable std::mutex mu_;  // held across a unit
  std::optional<Error> fail_;  // guarded by mu_
  int committed_ = 0;  // guarded by mu_
};

}  // namespace kovrin::testing
