// A port::AuditLog that keeps nothing: every append is taken and forgotten,
// every read finds nothing, the empty chain is whole. For tests and
// benchmarks of components whose ledger writes do not matter to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "port/audit_log.h"

namespace kovrin::testing {

class NullAuditLog final : public port::AuditLog {
 public:
  Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams&) override {
    return core::ledger::LedgerEntry{};
  }
  Result<int64_t> Count() override { return int64_t{0}; }
  Result<int64_t> CountByResourceType(std::string_view) override { return int64_t{0}; }
  Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t) override {
    return std::optional<core::ledger::LedgerEntry>();
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view, int64_t) override {
    return std::vector<core::ledger::LedgerEntry>{};
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view, Time,
                                                                                 Time) override {
    return std::vector<core::ledger::LedgerEntry>{};
  }
  Status ValidateAll() override { return Ok(); }
};

}  // namespace kovrin::testing
