#include "ledger/ledger.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "core/ledger/hash.h"
#include "crypto/digest.h"
#include "port/units.h"

namespace kovrin::ledger {

using core::ledger::Hash;
using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using core::ledger::NewValidationError;
using core::ledger::Signature;

namespace {

constexpr std::string_view kPostgresSchema = R"sql(
CREATE TABLE IF NOT EXISTS ledger (
  entry_id      TEXT PRIMARY KEY,
  sequence      BIGINT NOT NULL UNIQUE,
  prev_hash     BYTEA NOT NULL,
  entry_hash    BYTEA NOT NULL,
  action        TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id   TEXT NOT NULL,
  payload       TEXT,
  actor_key_id  TEXT NOT NULL,
  actor_role    TEXT NOT NULL,
  signatures    TEXT NOT NULL,
  ca_timestamp  TEXT NOT NULL,
  ca_sig        BYTEA,
  created_at    TEXT NOT NULL DEFAULT TO_CHAR(NOW() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"')
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_sequence ON ledger (sequence);
CREATE INDEX IF NOT EXISTS idx_ledger_resource ON ledger (resource_type, resource_id);
CREATE INDEX IF NOT EXISTS idx_ledger_action ON ledger (action);
CREATE INDEX IF NOT EXISTS idx_ledger_actor ON ledger (actor_key_id);
CREATE INDEX IF NOT EXISTS idx_ledger_timestamp ON ledger (ca_timestamp);

CREATE OR REPLACE FUNCTION prevent_ledger_update() RETURNS TRIGGER AS $$
BEGIN
  RAISE EXCEPTION 'LEDGER VIOLATION: UPDATE is forbidden on append-only ledger';
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION prevent_ledger_delete() RETURNS TRIGGER AS $$
BEGIN
  RAISE EXCEPTION 'LEDGER VIOLATION: DELETE is forbidden on append-only ledger';
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION enforce_ledger_sequence() RETURNS TRIGGER AS $$
DECLARE
  head_seq BIGINT;
  head_hash BYTEA;
BEGIN
  SELECT l.sequence, l.entry_hash INTO head_seq, head_hash FROM ledger l ORDER BY l.sequence DESC LIMIT 1;
  IF NOT FOUND THEN
    head_seq := 0;
    head_hash := ''::BYTEA;
  END IF;
  IF NEW.sequence <> head_seq + 1 THEN
    RAISE EXCEPTION 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps (expected %, got %)',
      head_seq + 1, NEW.sequence;
  END IF;
  IF NEW.prev_hash IS DISTINCT FROM substr(head_hash || decode(repeat('00', 32), 'hex'), 1, 32) THEN
    RAISE EXCEPTION 'LEDGER VIOLATION: prev_hash must be the entry hash of the entry before it (sequence %)',
      NEW.sequence;
  END IF;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DO $$ BEGIN
  CREATE TRIGGER prevent_update_ledger BEFORE UPDATE ON ledger
    FOR EACH ROW EXECUTE FUNCTION prevent_ledger_update();
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;

DO $$ BEGIN
  CREATE TRIGGER prevent_delete_ledger BEFORE DELETE ON ledger
    FOR EACH ROW EXECUTE FUNCTION prevent_ledger_delete();
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;

DO $$ BEGIN
  CREATE TRIGGER enforce_sequence_ledger BEFORE INSERT ON ledger
    FOR EACH ROW EXECUTE FUNCTION enforce_ledger_sequence();
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;

CREATE OR REPLACE FUNCTION ledger_entry_hash(seq BIGINT, action TEXT, resource_type TEXT, resource_id TEXT,
    payload TEXT, actor_key_id TEXT, prev_hash BYTEA, unix_seconds BIGINT) RETURNS BYTEA AS $$
  SELECT sha256(int8send(seq)
    || int4send(octet_length(convert_to(action, 'UTF8'))) || convert_to(action, 'UTF8')
    || int4send(octet_length(convert_to(resource_type, 'UTF8'))) || convert_to(resource_type, 'UTF8')
    || int4send(octet_length(convert_to(resource_id, 'UTF8'))) || convert_to(resource_id, 'UTF8')
    || int4send(octet_length(convert_to(CASE payload WHEN '' THEN 'null' ELSE payload END, 'UTF8')))
    || convert_to(CASE payload WHEN '' THEN 'null' ELSE payload END, 'UTF8')
    || int4send(octet_length(convert_to(actor_key_id, 'UTF8'))) || convert_to(actor_key_id, 'UTF8')
    || prev_hash || int8send(unix_seconds))
$$ LANGUAGE sql STABLE;

CREATE OR REPLACE FUNCTION append_ledger_entries(lock_key BIGINT, entry_ids TEXT[], actions TEXT[],
    resource_types TEXT[], resource_ids TEXT[], payloads TEXT[], actor_key_ids TEXT[], actor_roles TEXT[],
    signature_lists TEXT[], at_text TEXT, at_seconds BIGINT)
RETURNS TABLE (seq BIGINT, prev BYTEA, hash BYTEA, refusal TEXT, refusal_code TEXT) AS $$
DECLARE
  head_seq BIGINT;
  head_hash BYTEA;
  seqs BIGINT[];
  prevs BYTEA[];
  hashes BYTEA[];
  inserted BOOLEAN := FALSE;
BEGIN
  PERFORM pg_advisory_xact_lock(lock_key);
  SELECT l.sequence, l.entry_hash INTO head_seq, head_hash FROM ledger l ORDER BY l.sequence DESC LIMIT 1;
  IF NOT FOUND THEN
    head_seq := 0;
    head_hash := ''::BYTEA;
  END IF;
  head_hash := substr(head_hash || decode(repeat('00', 32), 'hex'), 1, 32);
  FOR i IN 1 .. cardinality(entry_ids) LOOP
    seqs[i] := head_seq + i;
    prevs[i] := head_hash;
    head_hash := ledger_entry_hash(head_seq + i, actions[i], resource_types[i], resource_ids[i], payloads[i],
                                   actor_key_ids[i], head_hash, at_seconds);
    hashes[i] := head_hash;
  END LOOP;
  BEGIN
    INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload,
                        actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at)
      SELECT v.i, v.s, v.p, v.h, v.a, v.t, v.r, v.pl, v.k, v.ro, v.si, at_text, NULL, at_text
      FROM unnest(entry_ids, seqs, prevs, hashes, actions, resource_types, resource_ids, payloads, actor_key_ids,
                  actor_roles, signature_lists) WITH ORDINALITY AS v(i, s, p, h, a, t, r, pl, k, ro, si, n)
      ORDER BY v.n;
    inserted := TRUE;
  EXCEPTION WHEN OTHERS THEN
    NULL;
  END;
  IF inserted THEN
    RETURN QUERY SELECT u.s, u.p, u.h, NULL::TEXT, NULL::TEXT
      FROM unnest(seqs, prevs, hashes) WITH ORDINALITY AS u(s, p, h, n) ORDER BY u.n;
    RETURN;
  END IF;
  head_seq := seqs[1] - 1;
  head_hash := prevs[1];
  FOR i IN 1 .. cardinality(entry_ids) LOOP
    seq := head_seq + 1;
    prev := head_hash;
    hash := ledger_entry_hash(seq, actions[i], resource_types[i], resource_ids[i], payloads[i], actor_key_ids[i],
                              prev, at_seconds);
    refusal := NULL;
    refusal_code := NULL;
    BEGIN
      INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload,
                          actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at)
        VALUES (entry_ids[i], seq, prev, hash, actions[i], resource_types[i], resource_ids[i], payloads[i],
                actor_key_ids[i], actor_roles[i], signature_lists[i], at_text, NULL, at_text);
      head_seq := seq;
      head_hash := hash;
    EXCEPTION WHEN OTHERS THEN
      refusal := SQLERRM;
      refusal_code := SQLSTATE;
    END;
    RETURN NEXT;
  END LOOP;
END;
$$ LANGUAGE plpgsql;
)sql";

constexpr std::string_view kSQLiteSchema = R"sql(
CREATE TABLE IF NOT EXISTS ledger (
  entry_id      TEXT PRIMARY KEY,
  sequence      INTEGER NOT NULL UNIQUE,
  prev_hash     BLOB NOT NULL,
  entry_hash    BLOB NOT NULL,
  action        TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id   TEXT NOT NULL,
  payload       TEXT,
  actor_key_id  TEXT NOT NULL,
  actor_role    TEXT NOT NULL,
  signatures    TEXT NOT NULL,
  ca_timestamp  TEXT NOT NULL,
  ca_sig        BLOB,
  created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_sequence ON ledger (sequence);
CREATE INDEX IF NOT EXISTS idx_ledger_resource ON ledger (resource_type, resource_id);
CREATE INDEX IF NOT EXISTS idx_ledger_action ON ledger (action);
CREATE INDEX IF NOT EXISTS idx_ledger_actor ON ledger (actor_key_id);
CREATE INDEX IF NOT EXISTS idx_ledger_timestamp ON ledger (ca_timestamp);

CREATE TRIGGER IF NOT EXISTS prevent_update_ledger BEFORE UPDATE ON ledger FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'LEDGER VIOLATION: UPDATE is forbidden on append-only ledger');
END;

CREATE TRIGGER IF NOT EXISTS prevent_delete_ledger BEFORE DELETE ON ledger FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'LEDGER VIOLATION: DELETE is forbidden on append-only ledger');
END;

)sql";

// The sequence and the link of a new entry, checked by the database: the
// next sequence, and the entry hash of the entry before it (32 zero bytes
// before the first). A trigger of an older schema checked the sequence only
// and is replaced (see OpenWithDB).
constexpr std::string_view kSQLiteInsertTrigger = R"sql(
CREATE TRIGGER IF NOT EXISTS enforce_sequence_ledger BEFORE INSERT ON ledger FOR EACH ROW
WHEN NEW.sequence != (SELECT COALESCE(MAX(sequence), 0) + 1 FROM ledger)
  OR NEW.prev_hash IS NOT COALESCE((SELECT entry_hash FROM ledger WHERE sequence = NEW.sequence - 1), zeroblob(32))
BEGIN
  SELECT RAISE(ABORT, 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps')
    WHERE NEW.sequence != (SELECT COALESCE(MAX(sequence), 0) + 1 FROM ledger);
  SELECT RAISE(ABORT, 'LEDGER VIOLATION: prev_hash must be the entry hash of the entry before it');
END;
)sql";

constexpr std::string_view kColumns =
    "entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, actor_key_id, "
    "actor_role, signatures, ca_timestamp, ca_sig, created_at";

constexpr std::string_view kSequenceViolation = "sequence must be monotonically increasing";
constexpr std::string_view kLinkViolation = "prev_hash must be the entry hash of the entry before it";

// The database-wide lock every append holds from reading the head to its
// commit, the same in every gateway (advisory locks are per database).
constexpr int64_t kAppendLockKey = 0x6b76726e4c454447;  // "kvrnLEDG"

// How long an append keeps trying while another process holds an SQLite
// file's lock (each try already waits out the busy time-out).
constexpr auto kBusyPatience = std::chrono::seconds(30);

// A batch: the appends waiting are written in one transaction, at most this
// many, so that one slow batch cannot hold a caller for long and its answer
// stays small.
constexpr size_t kMaxBatch = 64;
// SQLite: a batch's entries go in slices of this many, and once its
// transaction has been open kBatchTime, what it wrote so far is committed and
// the rest waits for the next batch.
constexpr size_t kSlice = 16;
constexpr auto kBatchTime = std::chrono::milliseconds(20);
// A line shorter than the last batch waits up to a quarter of the time that
// batch took, and never more than this, for the callers that batch answered
// to line up again: without it, the first of them to come back would be
// written alone while the others wait behind it, one commit for one entry.
constexpr auto kMaxGather = std::chrono::milliseconds(1);
// The thread that writes the line takes at most this many batches after the
// one that held its own append before it hands the line on, which bounds how
// long its own caller waits for the others.
constexpr int kMaxBatchesForOthers = 1;

constexpr std::string_view kInsertColumns =
    "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
    "actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at) ";

// The insert inside the append transaction, which holds the lock already.
const std::string& InsertSQL() {
  static const std::string s =
      StrCat(kInsertColumns, "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NULL, $13)");
  return s;
}

// The one-statement append: on PostgreSQL the statement takes the append lock
// before its row reaches the sequence trigger, whose query then sees every
// committed entry, so a head that moved is refused rather than linked wrongly.
// On SQLite the statement's own write lock does the same.
const std::string& LockedInsertSQL(dbx::Dialect d) {
  static const std::string pg =
      StrCat("WITH append_lock AS MATERIALIZED (SELECT pg_advisory_xact_lock(", kAppendLockKey, ")) ", kInsertColumns,
             "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NULL, $13 FROM append_lock");
  return d == dbx::Dialect::kPostgres ? pg : InsertSQL();
}

// The arguments of one insert.
constexpr size_t kInsertArgs = 13;

// A batch linked by the database (PostgreSQL): append_ledger_entries takes
// the append lock, reads the head, links and hashes the entries one to the
// next and inserts them, all inside the server, in one statement; one row per
// entry comes back, in order.
constexpr std::string_view kAppendEntriesSQL =
    "SELECT seq, prev, hash, refusal, refusal_code FROM append_ledger_entries($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11)";

// Validation reads the chain in slices rather than one query per entry.
constexpr int64_t kValidateBatch = 512;

std::string Select(std::string_view rest) { return StrCat("SELECT ", kColumns, " FROM ledger ", rest); }

void CopyHash(const Bytes& stored, Hash& out) {
  out.fill(0);
  for (size_t i = 0; i < stored.size() && i < out.size(); ++i) out[i] = stored[i];
}

Time ParseStoredTime(const std::string& text) {
  auto t = Time::ParseRFC3339(text);
  return t ? *t : Time();
}

Result<std::vector<Signature>> ParseSignatures(const std::string& text) {
  if (text == "null") return std::vector<Signature>();  // what Append stores for no signatures
  auto v = json::Parse(text);
  if (!v) return v.error();
  std::vector<Signature> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Error::Of(base::ErrorKind::kInternal, "signatures are not a JSON array");
  json::ObjectReader top(json::Value::object());
  top.Read(*v, out, "signatures");
  if (auto st = top.status(); !st) return st.error();
  return out;
}

// Reads the 14 columns in table order.
Result<LedgerEntry> ReadEntry(const dbx::Row& row) {
  LedgerEntry e;
  Bytes prev, hash;
  std::string signatures, ca_timestamp, created_at;
  if (auto st = row.Scan(e.EntryID, e.Sequence, prev, hash, e.Action, e.ResourceType, e.ResourceID, e.Payload,
                         e.ActorKeyID, e.ActorRole, signatures, ca_timestamp, e.CASig, created_at);
      !st) {
    return st.error().Wrap("scan ledger entry");
  }
  CopyHash(prev, e.PrevHash);
  CopyHash(hash, e.EntryHash);
  auto sigs = ParseSignatures(signatures);
  if (!sigs) return sigs.error().Wrap("unmarshal signatures");
  e.Signatures = std::move(*sigs);
  e.CATimestamp = ParseStoredTime(ca_timestamp);
  e.CreatedAt = ParseStoredTime(created_at);
  return e;
}

std::string SignaturesJSON(const std::vector<Signature>& sigs) {
  json::Writer w;
  w.Write(sigs);  // an absent list is the text null
  return w.Take();
}

bool IsHeadCollision(const Error& e) {
  const dbx::ErrorKind kind = dbx::KindOf(e);
  if (kind == dbx::ErrorKind::kUniqueViolation) return true;
  // A wrong link is a head that moved too: another writer's entry took the
  // place of the one this ledger linked to (a failover that lost it).
  return kind == dbx::ErrorKind::kConstraint && (e.message().find(kSequenceViolation) != std::string::npos ||
                                                 e.message().find(kLinkViolation) != std::string::npos);
}

// The text of one whole second as stored times begin with it,
// "2026-01-02T03:04:05". Stored times sort by this prefix as text, whatever
// fraction follows, which the full texts do not ("…05Z" sorts after "…05.5Z").
std::string SecondPrefix(int64_t unix_seconds) {
  std::string s = Time::FromUnix(unix_seconds).RFC3339();
  s.pop_back();  // the "Z"
  return s;
}

// Entries in [from, to] lie within the whole seconds [floor(from), floor(to)];
// the prefixes bound that window for an index scan, and the exact instants
// are compared afterwards.
struct Window {
  std::string lo;  // first second
  std::string hi;  // the second after the last, exclusive
};
Window SecondsWindow(Time from, Time to) { return {SecondPrefix(from.Unix()), SecondPrefix(to.Unix() + 1)}; }

bool InRange(Time t, Time from, Time to) { return !t.Before(from) && !t.After(to); }

// The arguments of the insert, in its column order.
std::vector<dbx::Arg> InsertArgs(const LedgerEntry& e, const std::string& signatures) {
  const std::string ts = e.CATimestamp.RFC3339Nano();
  return {e.EntryID,
          e.Sequence,
          dbx::Arg::Blob(e.PrevHash),
          dbx::Arg::Blob(e.EntryHash),
          e.Action,
          e.ResourceType,
          e.ResourceID,
          e.Payload,
          e.ActorKeyID,
          e.ActorRole,
          signatures,
          ts,
          ts};
}

// A text the database refuses (a NUL byte, invalid UTF-8) fails its own
// append before it lines up, not the batch it would go in with.
Status CheckStorable(const LedgerEntry& e, const std::string& signatures) {
  for (std::string_view text :
       {std::string_view(e.Action), std::string_view(e.ResourceType), std::string_view(e.ResourceID),
        std::string_view(e.Payload), std::string_view(e.ActorKeyID), std::string_view(e.ActorRole),
        std::string_view(signatures)}) {
    if (text.find('\0') != std::string_view::npos || !base::IsValidUTF8(text)) {
      return Error::Of(base::ErrorKind::kInternal, "insert ledger entry: text holds a NUL byte or invalid UTF-8");
    }
  }
  return Ok();
}

Hash ToHash(const Bytes& b) {
  Hash h;
  CopyHash(b, h);
  return h;
}
}  // namespace

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("ledger: closed", base::ErrorKind::kUnavailable);
  return e;
}

Result<std::unique_ptr<Ledger>> Ledger::OpenWithDB(dbx::DB& db, const Clock& clock) {
  const bool sqlite = db.Dialect() == dbx::Dialect::kSQLite;
  const std::string_view script = sqlite ? kSQLiteSchema : kPostgresSchema;
  auto schema = [&](dbx::Executor& x) -> Status {
    if (auto st = x.ExecScript(script); !st) return st;
    if (!sqlite) return Ok();  // the trigger function was replaced with the script
    // A trigger of an older schema that checks the sequence only gives way
    // to the one that checks the link too; both names and texts stay.
    auto row = x.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'enforce_sequence_ledger'");
    if (!row) return row.error();
    if (row->has_value()) {
      auto text = (*row)->As<std::string>(0);
      if (!text) return text.error();
      if (text->find("prev_hash") != std::string::npos) return Ok();
      if (auto st = x.ExecScript("DROP TRIGGER enforce_sequence_ledger"); !st) return st;
    }
    return x.ExecScript(kSQLiteInsertTrigger);
  };
  if (auto st = db.WithSchemaLock(schema); !st) return st.error().Wrap("init ledger schema");
  return std::unique_ptr<Ledger>(new Ledger(db, clock));
}

void Ledger::SetOnChange(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(hook);
}

Status Ledger::Close() {
  closed_.store(true);
  return Ok();
}

Status Ledger::CheckOpen() const {
  if (closed_.load()) return ErrClosed();
  return Ok();
}

Result<std::optional<LedgerEntry>> Ledger::ReadHead() {
  auto row = db_.QueryRow(Select("ORDER BY sequence DESC LIMIT 1"));
  if (!row) return row.error().Wrap("scan ledger entry");
  if (!row->has_value()) return std::optional<LedgerEntry>();
  auto e = ReadEntry(**row);
  if (!e) return e.error();
  return std::optional<LedgerEntry>(std::move(*e));
}

Status Ledger::Prepare(const NewEntryParams& p, LedgerEntry& e, std::string& signatures) {
  if (!p.Payload.empty()) {
    if (auto v = json::Parse(p.Payload); !v) return v.error().Wrap("invalid payload");
  }
  auto id = crypto::NewUUID();
  if (!id) return id.error();
  signatures = SignaturesJSON(p.Signatures);
  e = core::ledger::NewEntry(p, std::move(*id));
  return CheckStorable(e, signatures);
}

Result<LedgerEntry> Ledger::Append(const NewEntryParams& p) {
  if (auto st = CheckOpen(); !st) return st.error();
  LedgerEntry e;
  std::string signatures;
  if (auto st = Prepare(p, e, signatures); !st) return st.error();

  Waiter me{&e, &signatures};
  LineUp(me);
  if (me.thrown) std::rethrow_exception(me.thrown);
  if (!me.result) return me.result.error();
  return e;
}

Result<std::vector<LedgerEntry>> Ledger::AppendUnit(const std::vector<NewEntryParams>& entries, const UnitRows& rows) {
  if (auto st = CheckOpen(); !st) return st.error();
  std::vector<LedgerEntry> out;
  std::vector<std::string> signatures;
  out.reserve(entries.size());
  signatures.reserve(entries.size());
  for (const NewEntryParams& p : entries) {
    if (auto st = Prepare(p, out.emplace_back(), signatures.emplace_back()); !st) return st.error();
  }
  const UnitRows none = [](dbx::Executor&) { return Ok(); };
  Waiter me{out.data(), signatures.data()};
  me.count = out.size();
  me.rows = rows ? &rows : &none;
  LineUp(me);
  if (me.thrown) std::rethrow_exception(me.thrown);
  if (!me.result) return me.result.error();
  return out;
}

void Ledger::LineUp(Waiter& me) {
  std::unique_lock line(line_mu_);
  line_.push_back(&me);
  if (gathering_ && line_.size() >= last_batch_) grew_.notify_one();  // the writer waits for this much only
  me.cv.wait(line, [&] { return me.done || !writing_; });
  if (!me.done) WriteLine(line, me);
}

void Ledger::WriteLine(std::unique_lock<std::mutex>& line, Waiter& me) {
  writing_ = true;
  int for_others = 0;  // batches written after the one that answered our own
  std::vector<Waiter*> batch;
  while (!line_.empty() && !(me.done && for_others >= kMaxBatchesForOthers)) {
    const bool mine_before = me.done;
    if (line_.size() < last_batch_) {
      const auto budget = std::min<std::chrono::steady_clock::duration>(last_write_ / 4, kMaxGather);
      gathering_ = true;
      grew_.wait_for(line, budget, [&] { return line_.size() >= last_batch_; });
      gathering_ = false;
    }
    batch.clear();
    while (!line_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(line_.front());
      line_.pop_front();
    }
    line.unlock();
    const auto started = std::chrono::steady_clock::now();
    WriteBatch(batch);
    const auto took = std::chrono::steady_clock::now() - started;
    line.lock();
    last_write_ = took;
    last_batch_ = 0;
    // Those the batch did not reach go back to the front, in their order.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      if ((*it)->fate == Fate::kSkipped) line_.push_front(*it);
    }
    for (Waiter* w : batch) {
      if (w->fate == Fate::kSkipped) continue;
      ++last_batch_;
      w->done = true;
      if (w != &me) w->cv.notify_one();  // under the line lock: the waiter cannot be gone yet
    }
    if (mine_before) ++for_others;
  }
  writing_ = false;
  if (!line_.empty()) line_.front()->cv.notify_one();  // the next writer
}

void Ledger::WriteBatch(const std::vector<Waiter*>& batch) {
  std::lock_guard lock(mu_);
  try {
    // Another process on the same SQLite file may hold its lock past the
    // busy time-out when the machine is loaded. Nothing was written then, so
    // the batch is tried again for a while rather than lost.
    const auto give_up = std::chrono::steady_clock::now() + kBusyPatience;
    for (;;) {
      for (Waiter* w : batch) w->fate = Fate::kPending;
      Status st = WriteLocked(batch);
      if (st) break;
      if (dbx::InDoubt(st.error())) {
        // The answer was lost after the batch went out: what the database
        // holds decides, before anyone is answered.
        Settle(batch, st.error());
        break;
      }
      if (dbx::KindOf(st.error()) != dbx::ErrorKind::kBusy || std::chrono::steady_clock::now() >= give_up) {
        // Nothing of the batch is in: each entry it reached fails with the
        // batch's error, or with its own refusal.
        for (Waiter* w : batch) {
          if (w->fate == Fate::kPending || w->fate == Fate::kWritten) w->result = st.error();
          if (w->fate == Fate::kWritten) w->fate = Fate::kRefused;
        }
        return;
      }
    }
  } catch (...) {
    // Whether the batch is in is not known: none of it is reported written.
    for (Waiter* w : batch) {
      if (w->fate == Fate::kSkipped) continue;
      w->fate = Fate::kRefused;
      w->thrown = std::current_exception();
    }
    return;
  }
  Committed(batch);
}

void Ledger::Committed(const std::vector<Waiter*>& batch) {
  // The hook runs for each entry that is in, in sequence order, and what it
  // throws reaches that entry's caller only.
  for (Waiter* w : batch) {
    if (w->fate != Fate::kWritten) continue;
    for (size_t i = 0; i < w->count; ++i) {
      const LedgerEntry& e = w->entry[i];
      written_ = HeadRef{e.Sequence, e.EntryHash};
      if (!on_change_) continue;
      try {
        on_change_(e.ResourceType);
      } catch (...) {
        if (!w->thrown) w->thrown = std::current_exception();
      }
    }
  }
}

void Ledger::Trust(const std::optional<HeadRef>& head, const HeadRef& end) {
  // Nobody else wrote between this ledger's last two batches: the next
  // batch may link to the last entry directly.
  if (head && written_ && *head == *written_) {
    trusted_head_ = end;
  } else {
    trusted_head_.reset();
  }
}

Status Ledger::WriteLinkedByDatabase(const std::vector<Waiter*>& batch) {
  const Time now = clock_.Now().UTC();
  dbx::ArrayText ids, actions, types, resources, payloads, actors, roles, signatures;
  for (Waiter* w : batch) {
    w->fate = Fate::kPending;
    w->result = Ok();
    LedgerEntry& e = *w->entry;
    e.CATimestamp = now;
    e.CreatedAt = now;
    ids.Add(e.EntryID);
    actions.Add(e.Action);
    types.Add(e.ResourceType);
    resources.Add(e.ResourceID);
    payloads.Add(e.Payload);
    actors.Add(e.ActorKeyID);
    roles.Add(e.ActorRole);
    signatures.Add(*w->signatures);
  }
  const std::vector<dbx::Arg> args = {kAppendLockKey,    ids.Take(),        actions.Take(), types.Take(),
                                      resources.Take(),  payloads.Take(),   actors.Take(),  roles.Take(),
                                      signatures.Take(), now.RFC3339Nano(), now.Unix()};
  const auto answer = db_.Query(kAppendEntriesSQL, args);
  std::optional<HeadRef> head;
  HeadRef end;
  if (Status st = TakeAnswer(batch, answer, head, end); !st) return st;
  Trust(head, end);
  return Ok();
}

Status Ledger::TakeAnswer(const std::vector<Waiter*>& batch, const Result<dbx::Rows>& answer,
                          std::optional<HeadRef>& head, HeadRef& end) {
  if (!answer) return answer.error().Wrap("insert ledger entry");
  // The database linked and hashed the entries itself; each row must be what
  // this ledger computes for the same entry after the same head.
  KOVRIN_CHECK(answer->size() == batch.size());
  HeadRef at;
  for (size_t i = 0; i < batch.size(); ++i) {
    int64_t seq = 0;
    Bytes prev, hash;
    std::optional<std::string> refusal, code;
    KOVRIN_CHECK((*answer)[i].Scan(seq, prev, hash, refusal, code));
    KOVRIN_CHECK(prev.size() == at.EntryHash.size() && hash.size() == at.EntryHash.size());
    if (i == 0) {
      head = HeadRef{seq - 1, ToHash(prev)};
      at = *head;
    }
    KOVRIN_CHECK(seq == at.Sequence + 1 && ToHash(prev) == at.EntryHash);
    Waiter& w = *batch[i];
    core::ledger::LinkEntry(*w.entry, at.Sequence, at.EntryHash, w.entry->CATimestamp);
    KOVRIN_CHECK(w.entry->EntryHash == ToHash(hash));
    if (refusal) {
      // Refused alone: the next entry was linked to the same head.
      w.fate = Fate::kRefused;
      w.result = dbx::PostgresError(*refusal, code.value_or("")).Wrap("insert ledger entry");
      continue;
    }
    w.fate = Fate::kWritten;
    at = HeadRef{seq, w.entry->EntryHash};
  }
  end = at;
  return Ok();
}

Status Ledger::WriteLocked(const std::vector<Waiter*>& batch) {
  for (Waiter* w : batch) {
    if (w->rows != nullptr) return WriteUnits(batch);
  }
  // While this ledger is the only writer, the head is the entry it wrote last:
  // one statement links a lone append to it. When another gateway appended
  // since, the database refuses the statement and the entry goes the other way.
  if (trusted_head_ && batch.size() == 1) {
    Status st = WriteTrusted(*batch.front());
    if (st || !IsHeadCollision(st.error())) return st;
  }
  if (db_.Dialect() == dbx::Dialect::kSQLite) return WriteTogether(batch);
  return WriteLinkedByDatabase(batch);
}

Status Ledger::WriteTrusted(Waiter& w) {
  w.fate = Fate::kPending;
  LedgerEntry& e = *w.entry;
  core::ledger::LinkEntry(e, trusted_head_->Sequence, trusted_head_->EntryHash, clock_.Now().UTC());
  trusted_head_.reset();
  auto inserted = db_.Exec(LockedInsertSQL(db_.Dialect()), InsertArgs(e, *w.signatures));
  if (!inserted) return inserted.error().Wrap("insert ledger entry");
  trusted_head_ = HeadRef{e.Sequence, e.EntryHash};
  w.fate = Fate::kWritten;
  w.result = Ok();
  return Ok();
}

Status Ledger::LockHead(dbx::Tx& tx, HeadRef& head) {
  auto row =
      tx.LockAndQueryRow(kAppendLockKey, "SELECT sequence, entry_hash FROM ledger ORDER BY sequence DESC LIMIT 1");
  if (!row) return row.error().Wrap("get head");
  head = HeadRef{};
  if (row->has_value()) {
    Bytes hash;
    if (auto scanned = (*row)->Scan(head.Sequence, hash); !scanned) {
      return scanned.error().Wrap("scan ledger entry").Wrap("get head");
    }
    CopyHash(hash, head.EntryHash);
  }
  return Ok();
}

Status Ledger::WriteTogether(const std::vector<Waiter*>& batch) {
  const std::optional<HeadRef> trusted = trusted_head_;
  HeadRef head, end;
  std::optional<Error> failure;  // a failed step, with its context
  auto fail = [&](Error error) -> Status {
    failure = error;
    return error;
  };
  Status st = db_.WithTx([&](dbx::Tx& tx) -> Status {
    failure.reset();
    const auto started = std::chrono::steady_clock::now();
    for (Waiter* w : batch) {
      w->fate = Fate::kPending;
      w->result = Ok();
    }
    // Trusting its head, the ledger links the first entry to it; the database
    // refuses that entry when another writer appended since, and the head is
    // read instead. Otherwise the head comes first.
    bool locked = !trusted;
    if (trusted) {
      head = *trusted;
    } else if (Status got = LockHead(tx, head); !got) {
      return fail(got.error());
    }
    end = head;
    // Each entry is its own statement in a savepoint of its own, linked to
    // the one before, so that one the database refuses fails alone, and those
    // after it are linked again to the last one that went in.
    std::vector<dbx::Arg> args;
    std::vector<dbx::Statement> statements;
    size_t next = 0, slice_end = 0;
    while (next < batch.size()) {
      // The time is looked at between slices only: a slice taken on is
      // written whole, its entries after a refused one linked again.
      if (next >= slice_end) {
        if (next > 0 && std::chrono::steady_clock::now() - started >= kBatchTime) {
          for (size_t i = next; i < batch.size(); ++i) batch[i]->fate = Fate::kSkipped;
          break;
        }
        slice_end = std::min(next + kSlice, batch.size());
      }
      const size_t slice = slice_end - next;
      args.clear();
      statements.clear();
      args.reserve(slice * kInsertArgs);
      HeadRef at = end;
      const Time now = clock_.Now().UTC();
      for (size_t i = next; i < next + slice; ++i) {
        LedgerEntry& e = *batch[i]->entry;
        core::ledger::LinkEntry(e, at.Sequence, at.EntryHash, now);
        at = HeadRef{e.Sequence, e.EntryHash};
        for (dbx::Arg& a : InsertArgs(e, *batch[i]->signatures)) args.push_back(std::move(a));
      }
      const std::span<const dbx::Arg> all(args);
      for (size_t i = 0; i < slice; ++i) statements.push_back({InsertSQL(), all.subspan(i * kInsertArgs, kInsertArgs)});
      auto ran = tx.ExecEach(statements, slice_end == batch.size() ? dbx::EachThen::kCommit : dbx::EachThen::kGoOn);
      if (!ran) return fail(ran.error().Wrap("insert ledger entry"));
      if (!locked && ran->done == 0 && ran->failed && IsHeadCollision(*ran->failed)) {
        if (Status got = LockHead(tx, head); !got) return fail(got.error());
        locked = true;
        end = head;
        continue;  // the same entries again, linked to the head read
      }
      if (ran->done > 0) locked = true;
      for (size_t i = next; i < next + ran->done; ++i) {
        batch[i]->fate = Fate::kWritten;
        end = HeadRef{batch[i]->entry->Sequence, batch[i]->entry->EntryHash};
      }
      next += ran->done;
      if (ran->failed) {
        batch[next]->fate = Fate::kRefused;
        batch[next]->result = ran->failed->Wrap("insert ledger entry");
        ++next;
      }
    }
    return Ok();
  });
  if (!st) return failure ? *failure : st.error().Wrap("insert ledger entry");
  Trust(head, end);
  return Ok();
}

Status Ledger::WriteUnits(const std::vector<Waiter*>& batch) {
  HeadRef head, end;
  std::optional<Error> failure;  // a failed step, with its context
  Status st = db_.WithTx([&](dbx::Tx& tx) -> Status {
    failure.reset();
    for (Waiter* w : batch) {
      w->fate = Fate::kPending;
      w->result = Ok();
    }
    if (Status got = LockHead(tx, head); !got) {
      failure = got.error();
      return *failure;
    }
    end = head;
    const Time now = clock_.Now().UTC();
    for (Waiter* w : batch) {
      // Each unit (or plain append) in a savepoint of its own: its rows,
      // then its entries linked to the last one in. One that fails is undone
      // alone and the next links where it would have.
      HeadRef at = end;
      auto inner = tx.InSavepoint([&](dbx::Executor& x) -> Status {
        at = end;
        if (w->rows != nullptr) {
          if (Status rows = (*w->rows)(x); !rows) return rows;
        }
        for (size_t i = 0; i < w->count; ++i) {
          LedgerEntry& e = w->entry[i];
          core::ledger::LinkEntry(e, at.Sequence, at.EntryHash, now);
          if (auto n = x.Exec(InsertSQL(), InsertArgs(e, w->signatures[i])); !n) {
            return n.error().Wrap("insert ledger entry");
          }
          at = HeadRef{e.Sequence, e.EntryHash};
        }
        return Ok();
      });
      if (!inner) {
        failure = inner.error().Wrap("insert ledger entry");
        return *failure;
      }
      if (!*inner) {
        w->fate = Fate::kRefused;
        w->result = *inner;
        continue;
      }
      w->fate = Fate::kWritten;
      end = at;
    }
    return Ok();
  });
  if (!st) return failure ? *failure : st.error().Wrap("insert ledger entry");
  Trust(head, end);
  return Ok();
}

namespace {

// Settling a lost answer: how long the database is asked, the first pause
// between two tries and the longest, and how long one try waits for the
// append lock.
constexpr auto kSettleFor = std::chrono::seconds(10);
constexpr auto kSettleFirstPause = std::chrono::milliseconds(50);
constexpr auto kSettleMaxPause = std::chrono::seconds(1);
constexpr std::string_view kSettleLockTimeout = "SET LOCAL lock_timeout = '2s'";

}  // namespace

void Ledger::Settle(const std::vector<Waiter*>& batch, const Error& cause) {
  trusted_head_.reset();
  // Those the batch may have written: not refused on their own, not left
  // for the next batch.
  std::vector<Waiter*> open;
  dbx::ArrayText ids;
  size_t count = 0;
  for (Waiter* w : batch) {
    if (w->fate != Fate::kPending && w->fate != Fate::kWritten) continue;
    w->fate = Fate::kPending;
    open.push_back(w);
    for (size_t i = 0; i < w->count; ++i) {
      ids.Add(w->entry[i].EntryID);
      ++count;
    }
  }
  if (open.empty()) return;
  std::optional<dbx::Rows> found;
  if (count > 0) {
    const std::string list = ids.Take();
    const auto give_up = std::chrono::steady_clock::now() + kSettleFor;
    std::chrono::steady_clock::duration pause = kSettleFirstPause;
    for (;;) {
      // The session that lost the answer has ended (dbx::InDoubt), committed
      // or not; the append lock keeps any batch written since from racing
      // the look-up.
      Status st = db_.WithTx([&](dbx::Tx& tx) -> Status {
        found.reset();
        if (auto n = tx.Exec(kSettleLockTimeout); !n) return n.error();
        if (auto locked = tx.Lock(kAppendLockKey); !locked) return locked;
        // Only PostgreSQL loses answers (dbx::InDoubt).
        auto rows = tx.Query(
            "SELECT entry_id, sequence, prev_hash, entry_hash FROM ledger WHERE entry_id = ANY(CAST($1 AS TEXT[]))",
            {dbx::Arg(list)});
        if (!rows) return rows.error();
        found = std::move(*rows);
        return Ok();
      });
      if (st && found) break;
      found.reset();
      if (std::chrono::steady_clock::now() + pause >= give_up) break;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kSettleMaxPause);
    }
  }
  for (Waiter* w : open) {
    if (!found || w->count == 0) {
      w->fate = Fate::kRefused;
      w->result = port::ErrOutcomeUnknown();
      continue;
    }
    size_t in = 0;
    for (size_t i = 0; i < w->count; ++i) {
      LedgerEntry& e = w->entry[i];
      for (const dbx::Row& row : *found) {
        std::string id;
        int64_t seq = 0;
        Bytes prev, hash;
        KOVRIN_CHECK(row.Scan(id, seq, prev, hash));
        if (id != e.EntryID) continue;
        // The entry as the database linked it, which must hash as stored.
        core::ledger::LinkEntry(e, seq - 1, ToHash(prev), e.CATimestamp);
        KOVRIN_CHECK(e.EntryHash == ToHash(hash));
        ++in;
        break;
      }
    }
    // A unit's entries commit together: all of them are in or none.
    KOVRIN_CHECK(in == 0 || in == w->count);
    if (in == w->count) {
      w->fate = Fate::kWritten;
      w->result = Ok();
    } else {
      w->fate = Fate::kRefused;
      w->result = cause.Wrap("insert ledger entry");
    }
  }
}

size_t Ledger::Waiting() {
  std::lock_guard line(line_mu_);
  return line_.size();
}

Result<std::optional<LedgerEntry>> Ledger::Head() {
  if (auto st = CheckOpen(); !st) return st.error();
  std::lock_guard lock(mu_);
  return ReadHead();
}

Result<std::optional<LedgerEntry>> Ledger::GetBySequence(int64_t sequence) {
  if (auto st = CheckOpen(); !st) return st.error();
  auto row = db_.QueryRow(Select("WHERE sequence = $1"), {sequence});
  if (!row) return row.error().Wrap("scan ledger entry");
  if (!row->has_value()) return std::optional<LedgerEntry>();
  auto e = ReadEntry(**row);
  if (!e) return e.error();
  return std::optional<LedgerEntry>(std::move(*e));
}

Result<std::vector<LedgerEntry>> Ledger::QueryList(std::string_view where_and_order, const std::vector<dbx::Arg>& args,
                                                   std::string_view context) {
  if (auto st = CheckOpen(); !st) return st.error();
  auto rows = db_.Query(Select(where_and_order), args);
  if (!rows) return rows.error().Wrap(context);
  std::vector<LedgerEntry> out;
  out.reserve(rows->size());
  for (const dbx::Row& row : *rows) {
    auto e = ReadEntry(row);
    if (!e) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<LedgerEntry>> Ledger::QueryByResource(std::string_view resource_type, std::string_view resource_id) {
  return QueryList("WHERE resource_type = $1 AND resource_id = $2 ORDER BY sequence ASC", {resource_type, resource_id},
                   "query by resource");
}

Result<std::vector<LedgerEntry>> Ledger::QueryRecentByResourceType(std::string_view resource_type, int64_t limit) {
  if (limit <= 0) {
    if (auto st = CheckOpen(); !st) return st.error();
    return std::vector<LedgerEntry>();
  }
  return QueryList("WHERE resource_type = $1 ORDER BY sequence DESC LIMIT $2", {resource_type, limit},
                   "query recent by resource type");
}

Result<std::vector<LedgerEntry>> Ledger::QueryTimeRange(std::optional<std::string_view> resource_type, Time from,
                                                        Time to, std::string_view context) {
  if (to.Before(from)) {
    if (auto st = CheckOpen(); !st) return st.error();
    return std::vector<LedgerEntry>();
  }
  const Window w = SecondsWindow(from, to);
  auto list =
      !resource_type
          ? QueryList("WHERE ca_timestamp >= $1 AND ca_timestamp < $2 ORDER BY sequence ASC", {w.lo, w.hi}, context)
          : QueryList("WHERE resource_type = $1 AND ca_timestamp >= $2 AND ca_timestamp < $3 ORDER BY sequence ASC",
                      {*resource_type, w.lo, w.hi}, context);
  if (!list) return list;
  std::erase_if(*list, [&](const LedgerEntry& e) { return !InRange(e.CATimestamp, from, to); });
  return list;
}

Result<std::vector<LedgerEntry>> Ledger::QueryByTimeRange(Time from, Time to) {
  return QueryTimeRange(std::nullopt, from, to, "query by time range");
}

Result<std::vector<LedgerEntry>> Ledger::QueryByResourceTypeAndTimeRange(std::string_view resource_type, Time from,
                                                                         Time to) {
  return QueryTimeRange(resource_type, from, to, "query by resource type and time");
}

Result<int64_t> Ledger::Count() {
  if (auto st = CheckOpen(); !st) return st.error();
  auto row = db_.QueryRow("SELECT COUNT(*) FROM ledger");
  if (!row) return row.error();
  if (!row->has_value()) return int64_t{0};
  return (*row)->As<int64_t>(0);
}

Result<int64_t> Ledger::CountByResourceType(std::string_view resource_type) {
  if (auto st = CheckOpen(); !st) return st.error();
  auto row = db_.QueryRow("SELECT COUNT(*) FROM ledger WHERE resource_type = $1", {resource_type});
  if (!row) return row.error();
  if (!row->has_value()) return int64_t{0};
  return (*row)->As<int64_t>(0);
}

Result<int64_t> Ledger::CountByActionAndTimeRange(std::string_view action, Time from, Time to) {
  if (auto st = CheckOpen(); !st) return st.error();
  if (to.Before(from)) return int64_t{0};
  // Whole seconds strictly inside the range are counted by the database;
  // the two boundary seconds are read and compared at full precision.
  const Window outer = SecondsWindow(from, to);
  const std::string inner_lo = SecondPrefix(from.Unix() + 1);
  const std::string inner_hi = SecondPrefix(to.Unix());
  auto inner =
      db_.QueryRow("SELECT COUNT(*) FROM ledger WHERE action = $1 AND ca_timestamp >= $2 AND ca_timestamp < $3",
                   {action, inner_lo, inner_hi});
  if (!inner) return inner.error();
  int64_t n = 0;
  if (inner->has_value()) {
    auto c = (*inner)->As<int64_t>(0);
    if (!c) return c.error();
    n = *c;
  }
  auto edges = db_.Query(
      "SELECT ca_timestamp FROM ledger WHERE action = $1 AND ca_timestamp >= $2 AND ca_timestamp < $3 "
      "AND NOT (ca_timestamp >= $4 AND ca_timestamp < $5)",
      {action, outer.lo, outer.hi, inner_lo, inner_hi});
  if (!edges) return edges.error();
  for (const dbx::Row& row : *edges) {
    auto text = row.As<std::string>(0);
    if (!text) return text.error();
    if (InRange(ParseStoredTime(*text), from, to)) ++n;
  }
  return n;
}

Status Ledger::ValidateChain(int64_t first, int64_t last) {
  if (auto st = CheckOpen(); !st) return st;
  if (first < 1) first = 1;
  if (last < first) return Ok();
  Hash expected{};
  if (first > 1) {
    auto before = GetBySequence(first - 1);
    if (!before) return before.error().Wrap(StrCat("get entry at sequence ", first - 1));
    if (!before->has_value()) return NewValidationError(first - 1, "missing entry");
    expected = (*before)->EntryHash;
  }
  int64_t seq = first;
  while (seq <= last) {
    const int64_t batch_end = std::min(last, seq + kValidateBatch - 1);
    auto rows = db_.Query(Select("WHERE sequence >= $1 AND sequence <= $2 ORDER BY sequence ASC"), {seq, batch_end});
    if (!rows) return rows.error().Wrap("scan ledger entry").Wrap(StrCat("get entry at sequence ", seq));
    for (const dbx::Row& row : *rows) {
      // Each row is read as every reader reads it, so a row the readers would
      // refuse (a broken signatures list, a NULL payload) fails here too.
      int64_t stored_seq = 0;
      if (auto st = row.Get(1, stored_seq); !st) {
        return st.error().Wrap("scan ledger entry").Wrap(StrCat("get entry at sequence ", seq));
      }
      if (stored_seq != seq) return NewValidationError(seq, "missing entry (gap in sequence)");
      auto e = ReadEntry(row);
      if (!e) return e.error().Wrap(StrCat("get entry at sequence ", seq));
      if (e->PrevHash != expected) {
        return NewValidationError(seq, StrCat("prev_hash mismatch: expected ", base::HexEncode(expected), ", got ",
                                              base::HexEncode(e->PrevHash)));
      }
      if (!core::ledger::EntryHashMatches(*e)) {
        return NewValidationError(seq, "entry_hash does not match recomputed hash (possible tampering)");
      }
      expected = e->EntryHash;
      ++seq;
    }
    if (seq <= batch_end) return NewValidationError(seq, "missing entry (gap in sequence)");
  }
  return Ok();
}

Status Ledger::ValidateAll() {
  auto n = Count();
  if (!n) return n.error().Wrap("count ledger entries");
  if (*n == 0) return Ok();
  return ValidateChain(1, *n);
}

}  // namespace kovrin::ledger
