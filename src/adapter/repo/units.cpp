#include "adapter/repo/units.h"

#include "adapter/repo/record_writer.h"

namespace kovrin::adapter::repo {

Result<std::vector<core::ledger::LedgerEntry>> Units::Commit(const port::UnitWrites& write,
                                                             const std::vector<core::ledger::NewEntryParams>& entries,
                                                             const port::UnitApplied& applied) {
  // The writes may run more than once (a transaction run again whole) and
  // on the thread that writes the batch; what they note is taken afresh on
  // each run and read here once the ledger answered.
  UnitNotes notes;
  const ledger::Ledger::UnitRows rows = [&](dbx::Executor& x) -> Status {
    notes.Clear();
    if (!write) return Ok();
    RecordWriter w(store_, channels_, policies_, x, notes);
    return write(w);
  };
  auto stored = ledger_.AppendUnit(entries, rows);
  if (!stored) {
    // Whatever the database now holds, the copy must not answer from a
    // guess.
    if (stored.error().Is(port::ErrOutcomeUnknown()) && policies_ != nullptr) (void)policies_->Reload();
    return stored.error();
  }
  if (policies_ != nullptr) {
    for (const UnitNotes::Policy& p : notes.policies) policies_->Install(p.component, p.now);
  }
  if (applied) applied(*stored);
  for (const UnitNotes::Record& r : notes.records) store_.hooks_.Fire(r.kind, r.op, r.id);
  if (notes.channels && channels_ != nullptr) channels_->Changed();
  if (!notes.policies.empty() && policies_ != nullptr) policies_->Changed();
  return stored;
}

}  // namespace kovrin::adapter::repo
