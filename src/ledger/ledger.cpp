#include "ledger/ledger.h"

#include "base/strings.h"
#include "crypto/hash_entry.h"

namespace kovrin::ledger {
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
  expected BIGINT;
BEGIN
  SELECT COALESCE(MAX(sequence), 0) + 1 INTO expected FROM ledger;
  IF NEW.sequence <> expected THEN
    RAISE EXCEPTION 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps (expected %, got %)',
      expected, NEW.sequence;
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

CREATE TRIGGER IF NOT EXISTS enforce_sequence_ledger BEFORE INSERT ON ledger FOR EACH ROW
WHEN NEW.sequence != (SELECT COALESCE(MAX(sequence), 0) + 1 FROM ledger)
BEGIN
  SELECT RAISE(ABORT, 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps');
END;
)sql";

constexpr std::string_view kColumns =
    "entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, actor_key_id, "
    "actor_role, signatures, ca_timestamp, ca_sig, created_at";

constexpr std::string_view kSequenceViolation = "sequence must be monotonically increasing";

// Enough for a burst of gateways appending at once; each failed try means
// another entry landed, so the chain always moves.
constexpr int kMaxAppendAttempts = 100;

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
  auto v = json::Parse(text);
  if (!v) return v.error();
  std::vector<Signature> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Error("signatures are not a JSON array");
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
  return kind == dbx::ErrorKind::kConstraint && e.message().find(kSequenceViolation) != std::string::npos;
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

bool HashMatches(int64_t sequence, const std::string& action, const std::string& resource_type,
                 const std::string& resource_id, const std::string& payload, const std::string& actor_key_id,
                 const Hash& prev, Time ts, const Hash& stored) {
  auto hash = [&](std::string_view p) {
    return crypto::HashEntry(sequence, action, resource_type, resource_id, base::AsBytes(p), actor_key_id, prev, ts);
  };
  if (!payload.empty()) return hash(payload) == stored;
  return hash("null") == stored || hash("") == stored;
}

}  // namespace

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("ledger: closed");
  return e;
}

Result<std::unique_ptr<Ledger>> Ledger::OpenWithDB(dbx::DB& db, const Clock& clock) {
  const std::string_view script = db.Dialect() == dbx::Dialect::kSQLite ? kSQLiteSchema : kPostgresSchema;
  if (auto st = db.ExecScript(script); !st) return st.error().Wrap("init ledger schema");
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

Result<LedgerEntry> Ledger::Append(const NewEntryParams& p) {
  if (auto st = CheckOpen(); !st) return st.error();
  if (!p.Payload.empty()) {
    if (auto v = json::Parse(p.Payload); !v) return v.error().Wrap("invalid payload");
  }
  auto id = base::NewUUID();
  if (!id) return id.error();
  const std::string signatures = SignaturesJSON(p.Signatures);
  const std::string_view hashed_payload = p.Payload.empty() ? std::string_view("null") : std::string_view(p.Payload);

  std::lock_guard lock(mu_);
  for (int attempt = 1;; ++attempt) {
    // The head this gateway wrote last is the head unless another gateway
    // appended since; the insert then fails on the sequence and the loop
    // reads the real head. This saves a round trip per append.
    if (!head_) {
      auto head = ReadHead();
      if (!head) return head.error().Wrap("get head");
      head_ = head->has_value() ? HeadRef{(*head)->Sequence, (*head)->EntryHash} : HeadRef{0, Hash{}};
    }

    LedgerEntry e;
    e.EntryID = *id;
    e.Sequence = head_->Sequence + 1;
    e.PrevHash = head_->EntryHash;
    e.CATimestamp = clock_.Now().UTC();
    e.CreatedAt = e.CATimestamp;
    e.Action = p.Action;
    e.ResourceType = p.ResourceType;
    e.ResourceID = p.ResourceID;
    e.Payload = p.Payload;
    e.ActorKeyID = p.ActorKeyID;
    e.ActorRole = p.ActorRole;
    e.Signatures = p.Signatures;
    e.EntryHash = crypto::HashEntry(e.Sequence, e.Action, e.ResourceType, e.ResourceID, base::AsBytes(hashed_payload),
                                    e.ActorKeyID, e.PrevHash, e.CATimestamp);
    const std::string ts = e.CATimestamp.RFC3339Nano();
    auto inserted = db_.Exec(
        "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
        "actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NULL, $13)",
        {e.EntryID, e.Sequence, dbx::Arg::Blob(e.PrevHash), dbx::Arg::Blob(e.EntryHash), e.Action, e.ResourceType,
         e.ResourceID, e.Payload, e.ActorKeyID, e.ActorRole, signatures, ts, ts});
    if (!inserted) {
      head_.reset();
      // Another gateway on the same database took this sequence: link to its
      // entry instead.
      if (attempt < kMaxAppendAttempts && IsHeadCollision(inserted.error())) continue;
      return inserted.error().Wrap("insert ledger entry");
    }
    head_ = HeadRef{e.Sequence, e.EntryHash};
    if (on_change_) on_change_(e.ResourceType);
    return e;
  }
}

Result<std::optional<LedgerEntry>> Ledger::Head() {
  if (auto st = CheckOpen(); !st) return st.error();
  std::lock_guard lock(mu_);
  auto head = ReadHead();
  if (head) head_ = head->has_value() ? HeadRef{(*head)->Sequence, (*head)->EntryHash} : HeadRef{};
  return head;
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

Result<std::vector<LedgerEntry>> Ledger::QueryList(std::string_view where_and_order,
                                                   const std::vector<dbx::Arg>& args, std::string_view context) {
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

Result<std::vector<LedgerEntry>> Ledger::QueryByResource(std::string_view resource_type,
                                                         std::string_view resource_id) {
  return QueryList("WHERE resource_type = $1 AND resource_id = $2 ORDER BY sequence ASC",
                   {resource_type, resource_id}, "query by resource");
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
  auto list = !resource_type
                  ? QueryList("WHERE ca_timestamp >= $1 AND ca_timestamp < $2 ORDER BY sequence ASC", {w.lo, w.hi},
                              context)
                  : QueryList(
                        "WHERE resource_type = $1 AND ca_timestamp >= $2 AND ca_timestamp < $3 ORDER BY sequence ASC",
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
  auto inner = db_.QueryRow(
      "SELECT COUNT(*) FROM ledger WHERE action = $1 AND ca_timestamp >= $2 AND ca_timestamp < $3",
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
    auto rows = db_.Query(
        "SELECT sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, actor_key_id, "
        "ca_timestamp FROM ledger WHERE sequence >= $1 AND sequence <= $2 ORDER BY sequence ASC",
        {seq, batch_end});
    if (!rows) return rows.error().Wrap("scan ledger entry").Wrap(StrCat("get entry at sequence ", seq));
    for (const dbx::Row& row : *rows) {
      int64_t stored_seq = 0;
      Bytes prev_raw, hash_raw;
      std::string action, resource_type, resource_id, payload, actor_key_id, ca_timestamp;
      if (auto st = row.Scan(stored_seq, prev_raw, hash_raw, action, resource_type, resource_id, payload,
                             actor_key_id, ca_timestamp);
          !st) {
        return st.error().Wrap("scan ledger entry").Wrap(StrCat("get entry at sequence ", seq));
      }
      if (stored_seq != seq) return NewValidationError(seq, "missing entry (gap in sequence)");
      Hash prev, hash;
      CopyHash(prev_raw, prev);
      CopyHash(hash_raw, hash);
      if (prev != expected) {
        return NewValidationError(
            seq, StrCat("prev_hash mismatch: expected ", base::HexEncode(expected), ", got ", base::HexEncode(prev)));
      }
      if (!HashMatches(seq, action, resource_type, resource_id, payload, actor_key_id, prev,
                       ParseStoredTime(ca_timestamp), hash)) {
        return NewValidationError(seq, "entry_hash does not match recomputed hash (possible tampering)");
      }
      expected = hash;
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
