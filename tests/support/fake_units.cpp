#include "support/fake_units.h"

#include <utility>

namespace kovrin::testing {

Result<std::vector<core::ledger::LedgerEntry>> FakeUnits::Commit(
    const port::UnitWrites& write, const std::vector<core::ledger::NewEntryParams>& entries,
    const port::UnitApplied& applied) {
  std::vector<core::ledger::LedgerEntry> stored;
  {
    std::lock_guard lock(mu_);
    if (fail_) return std::exchange(fail_, std::nullopt).value();
    if (write) {
      if (Status st = write(writes_); !st) return st.error();
    }
    for (const core::ledger::NewEntryParams& p : entries) {
      auto e = audit_.Append(p);
      if (!e) return e.error();
      stored.push_back(std::move(*e));
    }
    ++committed_;
  }
  if (applied) applied(stored);
  return stored;
}

void FakeUnits::FailNext(Error error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

int FakeUnits::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

}  // namespace kovrin::testing
