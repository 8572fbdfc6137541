// A change of stored records and its ledger entries as one unit: the rows
// and the entries commit together in one database transaction, or nothing
// of them stands. Every admin change goes through here, so that no change
// stands without its entry and no entry describes a change that was not made.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "core/ledger/entry.h"
#include "port/record_writes.h"

namespace kovrin::port {

// "the outcome of the change is not known": the unit's commit was sent and
// its answer lost, and the database could not be asked within the bound
// whether the unit's entries are in. Nothing may be assumed either way. Its
// kind is kUnavailable. Compare with Is().
inline const Error& ErrOutcomeUnknown() {
  static const Error e =
      Error::Sentinel("the outcome of the change is not known: the database was lost while it committed",
                      base::ErrorKind::kUnavailable);
  return e;
}

// The writes of one unit, as handed to Units::Commit.
using UnitWrites = std::function<Status(RecordWrites& w)>;
// What the caller's memory does once the unit is in: given the entries as
// stored.
using UnitApplied = std::function<void(const std::vector<core::ledger::LedgerEntry>& entries)>;

// Thread-safe.
class Units {
 public:
  virtual ~Units() = default;

  // Runs `write` and then appends `entries`, in order, each linked to the
  // entry before it in the database, all in one transaction, which commits
  // whole or not at all. `write` makes the unit's record writes on the
  // RecordWrites it is given and nothing else (no I/O of its own, no lock, no
  // call into a registry); it may run on another thread than the caller's and
  // more than once (a transaction whose connection broke before its commit is
  // run again whole), so it sets whatever it hands out afresh on each run. An
  // error it returns refuses the unit: nothing of it is written, and that
  // error is the result, its kind kept (a write's ErrRecordNotFound, a taken
  // unique value as kConflict).
  //
  // Units of several callers may share one transaction (group commit), each
  // in a savepoint of its own: a unit refused by its writes or by the ledger
  // fails alone, the others commit; a COMMIT that fails fails every unit of
  // its transaction. Without entries the unit is a transaction of its writes
  // only.
  //
  // On success, after the commit and before the call returns: the ledger's
  // change hook has run for each entry (on the thread that wrote the batch);
  // then, on the caller's thread, the stores' own copies take the change (the
  // client policies written), `applied` (may be empty) runs, so that the
  // caller's memory holds the change before anyone hears of it, and then the
  // record store's change hooks run once for each record written, in the
  // order written, and the channel and client-policy topics once each when
  // the unit wrote any. The result is the entries as stored (sequence,
  // links, hash, time), in the order given. After a failure `applied` does
  // not run and no record hook fires.
  //
  // A commit whose answer was lost is settled before the call returns: the
  // unit's first entry is looked up by its id on a fresh connection, after
  // the transaction that wrote it can no longer be running, and the unit is
  // reported as that lookup found it. A unit without entries, or one whose
  // lookup cannot be made within the bound, fails with ErrOutcomeUnknown():
  // the caller must read the records again before it trusts its memory of
  // them.
  //
  // Errors: the error of `write`; "insert ledger entry: ..." (the ledger
  // refused an entry, or the transaction failed: "insert ledger entry: dbx:
  // commit: ...", a broken connection, a full disk; kInternal);
  // ErrOutcomeUnknown(); "ledger: closed"; "invalid payload: ..." (an entry's
  // payload is not one JSON document, refused before anything is written).
  [[nodiscard]] virtual Result<std::vector<core::ledger::LedgerEntry>> Commit(
      const UnitWrites& write, const std::vector<core::ledger::NewEntryParams>& entries,
      const UnitApplied& applied = {}) = 0;
};

}  // namespace kovrin::port
