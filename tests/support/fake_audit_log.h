// An in-memory ledger behind port::AuditLog, for tests of the components
// that write or read the ledger. Entries chain and hash as the real ledger's
// do; appends can be made to fail. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "port/audit_log.h"

namespace kovrin::testing {

class FakeAuditLog final : public port::AuditLog {
 public:
  explicit FakeAuditLog(const Clock& clock = base::SystemClock()) : clock_(clock) {}

  Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams& p) override;
  Result<int64_t> Count() override;
  Result<int64_t> CountByResourceType(std::string_view resource_type) override;
  Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t sequence) override;
  Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view resource_type,
                                                                           int64_t limit) override;
  Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view resource_type,
                                                                                 Time from, Time to) override;
  Status ValidateAll() override;

  // The next `n` appends fail with `error` and store nothing.
  void FailAppends(Error error, int n = 1);
  // Every entry so far, in sequence order.
  std::vector<core::ledger::LedgerEntry> Entries() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<core::ledger::LedgerEntry> entries_;  // guarded by mu_
  std::optional<Error> fail_;  // guarded by mu_
  int fail_count_ = 0;  // guarded by mu_
};

}  // namespace kovrin::testing
