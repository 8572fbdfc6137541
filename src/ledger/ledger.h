// The gateway's append-only audit record: every entry in the SQL table
// `ledger` carries its sequence, the hash of the entry before it and a hash
// over its own content, so a changed, removed or inserted row breaks the chain.
// The database refuses UPDATE and DELETE on the table and any insert whose
// sequence is not the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "dbx/db.h"
#include "ledger/entry.h"
#include "port/audit_log.h"

namespace kovrin::ledger {

// "ledger: closed": every call after Close.
const Error& ErrClosed();

class Ledger final : public port::AuditLog {
 public:
  // Creates the table, its indexes and its append-only triggers for the
  // database's dialect (safe on every start) and returns the ledger. `db` and
  // `clock` must outlive it; closing the ledger leaves the database open.
  // Error: "init ledger schema: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Ledger>> OpenWithDB(dbx::DB& db,
                                                                  const Clock& clock = base::SystemClock());

  // Installs the hook called with the resource type after each append,
  // replacing any earlier one. The hook runs under the ledger lock, so appends
  // wait for it; it must not append itself.
  void SetOnChange(std::function<void(std::string_view resource_type)> hook);

  // Marks the ledger closed; later calls fail with ErrClosed(). Idempotent.
  Status Close();

  // Appends under the ledger lock: links to the head and inserts. When
  // another gateway sharing the database took that sequence first, the append
  // reads the new head and tries again, so no entry is lost.
  // A non-empty payload must be one JSON document. Errors: "get head: ...",
  // "invalid payload: ...", "insert ledger entry: ...".
  [[nodiscard]] Result<LedgerEntry> Append(const NewEntryParams& p) override;

  // The entry with the largest sequence, read under the ledger lock.
  [[nodiscard]] Result<std::optional<LedgerEntry>> Head();
  [[nodiscard]] Result<std::optional<LedgerEntry>> GetBySequence(int64_t sequence) override;
  // Both equal, ascending sequence.
  [[nodiscard]] Result<std::vector<LedgerEntry>> QueryByResource(std::string_view resource_type,
                                                                 std::string_view resource_id);
  [[nodiscard]] Result<std::vector<LedgerEntry>> QueryRecentByResourceType(std::string_view resource_type,
                                                                           int64_t limit) override;
  // Time ranges include both ends and compare instants at full precision,
  // whatever the zone of the bounds.
  [[nodiscard]] Result<std::vector<LedgerEntry>> QueryByTimeRange(Time from, Time to);
  [[nodiscard]] Result<std::vector<LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view resource_type,
                                                                                 Time from, Time to) override;
  [[nodiscard]] Result<int64_t> Count() override;
  [[nodiscard]] Result<int64_t> CountByResourceType(std::string_view resource_type) override;
  [[nodiscard]] Result<int64_t> CountByActionAndTimeRange(std::string_view action, Time from, Time to);

  // Checks the entries first..last (first below 1 counts as 1): each one must
  // exist, link to the hash of the one before and match its own hash. A break
  // is a ValidationError at its sequence; a failed read is
  // "get entry at sequence N: ...". An empty range is sound.
  [[nodiscard]] Status ValidateChain(int64_t first, int64_t last);
  // The same from 1 to the number of entries ("count ledger entries: ...").
  [[nodiscard]] Status ValidateAll() override;

 private:
  Ledger(dbx::DB& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status CheckOpen() const;
  Result<std::optional<LedgerEntry>> ReadHead();
  Result<std::vector<LedgerEntry>> QueryList(std::string_view where_and_order, const std::vector<dbx::Arg>& args,
                                             std::string_view context);
  // Any resource type when `resource_type` is nullopt.
  Result<std::vector<LedgerEntry>> QueryTimeRange(std::optional<std::string_view> resource_type, Time from, Time to,
                                                  std::string_view context);

  dbx::DB& db_;
  const Clock& clock_;
  std::atomic<bool> closed_{false};
  struct HeadRef {
    int64_t Sequence = 0;  // 0: the ledger is empty
    ledger::Hash EntryHash{};
  };

  std::mutex mu_;  // the ledger lock: serialises Append, Head and SetOnChange
  std::function<void(std::string_view)> on_change_;  // guarded by mu_
  std::optional<HeadRef> head_;  // guarded by mu_: the head as of this gateway's last append, if known
};

}  // namespace kovrin::ledger
