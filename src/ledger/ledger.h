// The gateway's append-only audit record: every entry in the SQL table
// `ledger` carries its sequence, the hash of the entry before it and a hash
// over its own content, so a changed, removed or inserted row breaks the chain.
// The database refuses UPDATE and DELETE on the table and any insert whose
// sequence is not the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/ledger/entry.h"
#include "dbx/db.h"
#include "port/audit_log.h"

namespace kovrin::ledger {

// "ledger: closed": every call after Close.
const Error& ErrClosed();

class Ledger final : public port::AuditLog {
 public:
  // Creates the table, its indexes and its append-only triggers for the
  // database's dialect under the database's schema lock (safe on every start,
  // also by several gateways at once) and returns the ledger. `db` and
  // `clock` must outlive it; closing the ledger leaves the database open.
  // Error: "init ledger schema: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Ledger>> OpenWithDB(dbx::DB& db,
                                                                  const Clock& clock = base::SystemClock());

  // Installs the hook called with the resource type after each append,
  // replacing any earlier one. The hook runs once for each entry that is
  // committed, after its commit and before its caller is answered, in
  // sequence order, under the ledger lock, on the thread that writes the
  // entry (not always the caller's), so appends wait for it; it must not
  // append itself. What it throws reaches that entry's caller only.
  void SetOnChange(std::function<void(std::string_view resource_type)> hook);

  // Marks the ledger closed; later calls fail with ErrClosed(). The database
  // stays open. Idempotent.
  Status Close();

  // Links a new entry to the head and inserts it, in the order of the calls,
  // one writer at a time within this process and under the database's append
  // lock among all gateways sharing the database: the head is read and the
  // entries inserted in one transaction that holds the lock, so another writer
  // can never take a sequence in between. The appends waiting while another
  // is written go in together: one transaction of at most 64 entries, each
  // entry linked to the one before, one commit. On PostgreSQL a batch is one
  // statement that the database links itself: it takes the lock, reads the
  // head, hashes and inserts the entries and returns their links, which the
  // ledger checks against its own hash (a mismatch aborts); the lock is held
  // only while the server works, and the next batch lines up while one is
  // written and goes when it is answered. On SQLite the head is read and each entry is its own statement
  // in a savepoint of its own (at most about 20 ms of them a batch). An entry
  // the database refuses fails alone, and the next is linked to the last one
  // in; a failed statement or commit fails every entry of it. Nobody is
  // answered before the commit.
  // A lone append while no other gateway writes is one statement that takes
  // the lock and links to the entry this ledger wrote last; the database
  // refuses it when another writer appended since, and it goes the other way
  // instead. A non-empty payload must be one JSON document; a text holding a
  // NUL byte or invalid UTF-8 fails at once. Errors: "get head: ...",
  // "invalid payload: ...", "insert ledger entry: ...".
  [[nodiscard]] Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams& p) override;

  // The record writes of one unit, run inside the unit's savepoint before its
  // entries, on the batch's transaction. It may run more than once (a
  // transaction whose connection broke before its commit runs again whole)
  // and on another caller's thread.
  using UnitRows = std::function<Status(dbx::Executor& x)>;

  // Appends `entries` (none is allowed) together with the record writes of
  // `rows` as one unit: in the line with the plain appends and in the same
  // batch transaction as theirs, inside a savepoint of its own in which
  // `rows` runs first and the entries follow, linked one to the next. A unit
  // whose rows fail, or whose entry the database refuses, is undone back to
  // its savepoint and fails alone (with the error of `rows`, its kind kept,
  // or "insert ledger entry: ..."); the others commit, linked. A batch that
  // holds a unit is one transaction on both databases: the append lock and
  // the head in one round trip, then each unit or append in its savepoint,
  // then one commit. The change hook runs for each entry of a committed unit
  // as for plain appends, before the call returns. Returns the entries as
  // stored, in the order given. Errors as Append's, the error of `rows`, and
  // port::ErrOutcomeUnknown() (see below).
  //
  // A commit (or a batch's one statement) whose answer was lost on the way is
  // settled before anyone is answered, for plain appends and units alike:
  // once the session that lost it has ended (dbx::InDoubt), with the append
  // lock taken on another connection, the entries are looked up by id, tried again
  // with back-off for about 10 s. Found, they are written (hooks, success);
  // not found, they failed with the lost connection's error. When the
  // database cannot be asked in that time, or a unit has no entry to look
  // up, the call fails with port::ErrOutcomeUnknown().
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> AppendUnit(
      const std::vector<core::ledger::NewEntryParams>& entries, const UnitRows& rows);

  // Appends waiting in the line for their turn, not yet taken into a batch
  // (for tests).
  size_t Waiting();

  // The entry with the largest sequence, read under the ledger lock.
  [[nodiscard]] Result<std::optional<core::ledger::LedgerEntry>> Head();
  [[nodiscard]] Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t sequence) override;
  // Both equal, ascending sequence.
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> QueryByResource(std::string_view resource_type,
                                                                               std::string_view resource_id);
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view resource_type,
                                                                                         int64_t limit) override;
  // Time ranges include both ends and compare instants at full precision,
  // whatever the zone of the bounds.
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> QueryByTimeRange(Time from, Time to);
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(
      std::string_view resource_type, Time from, Time to) override;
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
  struct HeadRef {
    int64_t Sequence = 0;  // 0: the ledger is empty
    core::ledger::Hash EntryHash{};
    bool operator==(const HeadRef&) const = default;
  };

  Ledger(dbx::DB& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status CheckOpen() const;
  // The entry an append of `p` writes, with a fresh id, and its signatures'
  // text, both checked before the append lines up. Error: an invalid
  // payload, no id, or an entry the database cannot store.
  static Status Prepare(const core::ledger::NewEntryParams& p, core::ledger::LedgerEntry& e, std::string& signatures);
  Result<std::optional<core::ledger::LedgerEntry>> ReadHead();
  Result<std::vector<core::ledger::LedgerEntry>> QueryList(std::string_view where_and_order,
                                                           const std::vector<dbx::Arg>& args, std::string_view context);
  // Any resource type when `resource_type` is nullopt.
  Result<std::vector<core::ledger::LedgerEntry>> QueryTimeRange(std::optional<std::string_view> resource_type,
                                                                Time from, Time to, std::string_view context);
  // An append in the line of those waiting for their turn. While a thread
  // writes, the appends of other threads line up behind it, and it writes
  // those waiting together, in one transaction: the chain moves on at the
  // pace of the database instead of one commit (and one hand-over of the
  // append lock) per entry and a wake-up of each caller's thread in between.
  enum class Fate {
    kPending,  // in the batch, not yet written
    kWritten,  // in the batch's transaction (committed once the batch succeeded)
    kRefused,  // failed: its result says why
    kSkipped,  // not reached by its batch: goes back to the line
  };
  struct Waiter {
    // A plain append: one entry and its signatures' text; a unit: `count`
    // of each (arrays), and its rows.
    core::ledger::LedgerEntry* entry;
    const std::string* signatures;
    size_t count = 1;
    const UnitRows* rows = nullptr;  // set for a unit
    // Written by the thread that writes the batch, read by the caller once
    // done is set.
    Fate fate = Fate::kPending;
    Status result = Ok();
    std::exception_ptr thrown;  // what its hook (or its batch's write) threw, rethrown to the caller
    bool done = false;          // guarded by line_mu_
    std::condition_variable cv;
  };
  // Writes the line from its front in batches, `me` among it, with line_mu_
  // held (released around each batch), and hands it on to the next waiter
  // when it stops.
  void WriteLine(std::unique_lock<std::mutex>& line, Waiter& me);
  // One batch under the ledger lock, tried again while another process
  // holds an SQLite file's lock; then the hook for each committed entry.
  // Sets the fate and result of each waiter.
  void WriteBatch(const std::vector<Waiter*>& batch);
  // One attempt: the single linked insert when the batch is one entry and
  // this ledger trusts its head, else (or after a collision) the batch linked
  // by the database (PostgreSQL) or the batch's transaction (SQLite).
  Status WriteLocked(const std::vector<Waiter*>& batch);
  // A lone append linked by this ledger to the trusted head, as one
  // statement that takes the append lock. Error: why the statement failed,
  // nothing of it written; the trust is gone unless it succeeded.
  Status WriteTrusted(Waiter& w);
  // SQLite: the transaction that reads the head (or links to the trusted
  // head) and inserts the batch's entries linked one to the next, each in a
  // savepoint of its own, and commits them together. Sets the sequence,
  // links, time and hash of each entry, and the fate of each waiter it
  // reached.
  Status WriteTogether(const std::vector<Waiter*>& batch);
  // Takes the append lock in `tx` and reads the head into `head` (sequence 0
  // when the ledger is empty). Error: "get head: ...".
  static Status LockHead(dbx::Tx& tx, HeadRef& head);
  // PostgreSQL: the batch as one statement that the database links: it takes
  // the append lock, reads the head, hashes and inserts the entries linked
  // one to the next, all inside the server, so the lock is held only while
  // the server works; each entry's link and hash checked against this
  // ledger's own.
  Status WriteLinkedByDatabase(const std::vector<Waiter*>& batch);
  // Sets each entry's sequence, links and hash from a batch's answer,
  // checked against this ledger's own hash, and each waiter's fate; `head` is
  // the entry the batch was linked to and `end` the last one in. Error: the
  // batch failed whole.
  Status TakeAnswer(const std::vector<Waiter*>& batch, const Result<dbx::Rows>& answer, std::optional<HeadRef>& head,
                    HeadRef& end);
  // A batch that holds a unit: one transaction (lock and head, each waiter
  // in a savepoint of its own, commit) on both databases.
  Status WriteUnits(const std::vector<Waiter*>& batch);
  // Settles a batch whose commit or statement lost its answer (`cause`): the
  // waiters it may have written are looked up by their entries' ids after
  // the append lock was taken on another connection (mu_ held).
  void Settle(const std::vector<Waiter*>& batch, const Error& cause);
  // Lines `me` up and waits until its batch was written.
  void LineUp(Waiter& me);
  // The hook for each committed entry of the batch, in order (mu_ held).
  void Committed(const std::vector<Waiter*>& batch);
  // After a batch linked to `head` ending at `end` (mu_ held).
  void Trust(const std::optional<HeadRef>& head, const HeadRef& end);

  dbx::DB& db_;
  const Clock& clock_;
  std::atomic<bool> closed_{false};

  std::mutex line_mu_;
  std::deque<Waiter*> line_;  // guarded by line_mu_: the appends waiting, in call order
  bool writing_ = false;      // guarded by line_mu_: a thread is writing the line
  // Guarded by line_mu_: how many appends the last batch answered and how
  // long it took to write, and whether the writing thread waits for the line
  // to grow (signalled through grew_).
  size_t last_batch_ = 0;
  std::chrono::steady_clock::duration last_write_{};
  bool gathering_ = false;
  std::condition_variable grew_;

  std::mutex mu_;  // the ledger lock: serialises the writes, Head and SetOnChange
  std::function<void(std::string_view)> on_change_;  // guarded by mu_
  std::optional<HeadRef> written_;  // guarded by mu_: the entry this ledger appended last
  // Guarded by mu_: the head to link the next append to in one statement, set
  // while no other writer was seen between two appends of this ledger.
  std::optional<HeadRef> trusted_head_;
};

}  // namespace kovrin::ledger
