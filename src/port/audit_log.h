// The ledger as the other subsystems see it: append, read, validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/ledger/entry.h"

namespace kovrin::port {

// Writes entries to the append-only, hash-chained ledger. Safe to share
// between threads; appends are serialised inside.
class AuditAppender {
 public:
  virtual ~AuditAppender() = default;
  // Appends one entry and returns it with its sequence, hashes and time; fails
  // whole or not at all ("get head: ...", "insert ledger entry: ...").
  [[nodiscard]] virtual Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams& p) = 0;
};

// The ledger with its reads. Safe to share between threads; reads take no
// lock and see every entry whose append had returned when they started.
class AuditLog : public AuditAppender {
 public:
  // The number of entries.
  [[nodiscard]] virtual Result<int64_t> Count() = 0;
  // The number of entries of one resource type.
  [[nodiscard]] virtual Result<int64_t> CountByResourceType(std::string_view resource_type) = 0;
  // The entry with that sequence, or nullopt when there is none.
  [[nodiscard]] virtual Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t sequence) = 0;
  // The newest `limit` entries of one resource type, newest first.
  [[nodiscard]] virtual Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(
      std::string_view resource_type, int64_t limit) = 0;
  // The entries of one resource type whose time lies in [from, to], both ends
  // included, at full precision, in sequence order.
  [[nodiscard]] virtual Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(
      std::string_view resource_type, Time from, Time to) = 0;
  // Checks the whole chain. A break is an error carrying a
  // core::ledger::ValidationError (with the sequence); a failed read is another
  // error.
  [[nodiscard]] virtual Status ValidateAll() = 0;
};

}  // namespace kovrin::port
