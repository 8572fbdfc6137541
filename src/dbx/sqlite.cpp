// SQLite: one connection behind a mutex, statements prepared once and kept.

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "dbx/internal.h"

namespace kovrin::dbx::internal {
namespace {

// What the write-ahead log is cut back to when it starts again: 1 MiB.
constexpr int64_t kWALKeep = int64_t{1} << 20;

struct Pragma {
  std::string name;
  std::string value;
};

bool IsPragmaName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

bool IsPragmaValue(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// A tail "_pragma=...&_pragma=..." holds connection settings; anything else
// belongs to the file name.
bool LooksLikeQuery(std::string_view tail) {
  if (tail.empty()) return false;
  for (std::string_view piece : base::Split(tail, "&")) {
    if (!piece.starts_with("_pragma=")) return false;
  }
  return true;
}

struct ParsedDSN {
  std::string path;
  std::vector<Pragma> pragmas;
};

Result<ParsedDSN> ParseDSN(std::string_view dsn) {
  ParsedDSN out;
  size_t q = dsn.find('?');
  while (q != std::string_view::npos && !LooksLikeQuery(dsn.substr(q + 1))) q = dsn.find('?', q + 1);
  if (q == std::string_view::npos) {
    out.path = std::string(dsn);
    return out;
  }
  out.path = std::string(dsn.substr(0, q));
  for (std::string_view piece : base::Split(dsn.substr(q + 1), "&")) {
    const size_t eq = piece.find('=');
    const std::string_view val = piece.substr(eq + 1);
    const size_t open = val.find('(');
    if (open == std::string_view::npos || val.back() != ')' || !IsPragmaName(val.substr(0, open)) ||
        !IsPragmaValue(val.substr(open + 1, val.size() - open - 2))) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("dbx: malformed sqlite pragma ", Quote(val)));
    }
    out.pragmas.push_back(
        {base::ToLowerASCII(val.substr(0, open)), std::string(val.substr(open + 1, val.size() - open - 2))});
  }
  if (out.path.empty()) return Error::Of(base::ErrorKind::kInvalid, "dbx: sqlite connection text names no file");
  return out;
}

ErrorKind KindOfCode(int ext) {
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrorKind::kUniqueViolation;
  if ((ext & 0xff) == SQLITE_CONSTRAINT) return ErrorKind::kConstraint;
  if ((ext & 0xff) == SQLITE_CANTOPEN || (ext & 0xff) == SQLITE_NOTADB) return ErrorKind::kConnection;
  if ((ext & 0xff) == SQLITE_BUSY) return ErrorKind::kBusy;
  return ErrorKind::kOther;
}

class SQLiteDB final : public DB {
 public:
  explicit SQLiteDB(ParsedDSN dsn) : dsn_(std::move(dsn)) {}
  ~SQLiteDB() override { (void)Close(); }

  dbx::Dialect Dialect() const override { return Dialect::kSQLite; }

  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args) override {
    std::lock_guard lock(mu_);
    if (auto st = EnsureOpenLocked(); !st) return st.error();
    return ExecLocked(sql, args);
  }

  Result<Rows> Query(std::string_view sql, std::span<const Arg> args) override {
    std::lock_guard lock(mu_);
    if (auto st = EnsureOpenLocked(); !st) return st.error();
    return QueryLocked(sql, args);
  }

  Status ExecScript(std::string_view script) override {
    std::lock_guard lock(mu_);
    if (auto st = EnsureOpenLocked(); !st) return st;
    return ExecScriptLocked(script);
  }

  Status WithTx(const std::function<Status(Tx&)>& fn) override { return Transaction(fn, true); }

  // Other processes on the file wait for the IMMEDIATE transaction, so their
  // PRAGMA table_info and ALTER TABLE cannot interleave with these. A failed
  // statement inside leaves the others standing, as it would on its own.
  Status WithSchemaLock(const std::function<Status(Executor&)>& fn) override {
    return Transaction([&](Tx& tx) { return fn(tx); }, false);
  }

  Status Ping() override {
    std::lock_guard lock(mu_);
    if (auto st = EnsureOpenLocked(); !st) return st;
    const int rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return ErrorLocked(rc);
    return Ok();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    if (db_ != nullptr) {
      const int rc = sqlite3_close_v2(db_);
      db_ = nullptr;
      if (rc != SQLITE_OK) {
        return Error::Of(base::ErrorKind::kInternal, StrCat("dbx: close sqlite: ", sqlite3_errstr(rc)));
      }
    }
    return Ok();
  }

 private:
  // Statements are reset and their bindings dropped before the lock goes, so
  // no cursor stays open and no argument buffer is referenced afterwards.
  struct Resetter {
    sqlite3_stmt* stmt;
    ~Resetter() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  };

  static constexpr size_t kMaxCachedStatements = 256;

  // The statements of a transaction, run on the connection whose lock the
  // transaction holds. Remembers whether one failed.
  class LockedTx final : public Tx {
   public:
    explicit LockedTx(SQLiteDB& db) : db_(db) {}
    dbx::Dialect Dialect() const override { return Dialect::kSQLite; }
    Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args) override {
      if (auto st = Open(); !st) return st.error();
      return Note(db_.ExecLocked(sql, args));
    }
    Result<Rows> Query(std::string_view sql, std::span<const Arg> args) override {
      if (auto st = Open(); !st) return st.error();
      return Note(db_.QueryLocked(sql, args));
    }
    Status ExecScript(std::string_view script) override {
      if (auto st = Open(); !st) return st;
      return Note(db_.ExecScriptLocked(script));
    }
    // BEGIN IMMEDIATE already holds the database's write lock.
    Status Lock(int64_t) override { return Ok(); }
    Result<std::optional<Row>> LockAndQueryRow(int64_t, std::string_view sql, std::span<const Arg> args) override {
      if (auto st = Open(); !st) return st.error();
      auto rows = Note(db_.QueryLocked(sql, args));
      if (!rows) return rows.error();
      if (rows->empty()) return std::optional<Row>();
      return std::optional<Row>(std::move(rows->rows().front()));
    }
    Result<EachOutcome> ExecEach(std::span<const Statement> statements, EachThen) override {
      EachOutcome out;
      if (auto st = Open(); !st) return st.error();
      for (const Statement& s : statements) {
        if (auto st = db_.ExecScriptLocked("SAVEPOINT kovrin_each"); !st) return Broken(st.error());
        auto n = db_.ExecLocked(s.sql, s.args);
        if (!n) {
          // Some failures (a full disk, say) end the whole transaction, and
          // the savepoint with it: then the transaction cannot go on.
          if (sqlite3_get_autocommit(db_.db_)) return Broken(n.error());
          if (auto st = db_.ExecScriptLocked("ROLLBACK TO kovrin_each; RELEASE kovrin_each"); !st) {
            return Broken(st.error());
          }
          out.failed = n.error();
          return out;
        }
        if (auto st = db_.ExecScriptLocked("RELEASE kovrin_each"); !st) return Broken(st.error());
        ++out.done;
      }
      return out;
    }
    // A failure inside `fn` is noted apart from the transaction's own, so
    // that one undone at the savepoint does not fail the transaction. Some
    // failures (a full disk, an I/O error) make SQLite roll the whole
    // transaction back, the savepoint with it: that is the outer error.
    Result<Status> InSavepoint(const std::function<Status(Executor&)>& fn) override {
      if (auto st = Open(); !st) return st.error().Wrap("dbx: savepoint");
      if (auto st = db_.ExecScriptLocked("SAVEPOINT kovrin_unit"); !st) return Broken(st.error());
      const bool failed_before = failed_;
      std::optional<Error> last_before = std::move(last_failure_);
      failed_ = false;
      last_failure_.reset();
      Status inner = fn(*this);
      const bool failed_inside = failed_;
      std::optional<Error> failure = std::move(last_failure_);
      failed_ = failed_before;
      last_failure_ = std::move(last_before);
      if (auto st = Open(); !st) {
        failed_ = true;
        return (inner ? st.error() : inner.error()).Wrap("dbx: savepoint");
      }
      if (inner && !failed_inside) {
        if (auto st = db_.ExecScriptLocked("RELEASE kovrin_unit"); !st) return Broken(st.error());
        return Status(Ok());
      }
      if (inner) {
        inner = failure ? failure->Wrap("dbx: savepoint: a statement failed inside")
                        : Error("dbx: savepoint: a statement failed inside");
      }
      if (auto st = db_.ExecScriptLocked("ROLLBACK TO kovrin_unit; RELEASE kovrin_unit"); !st) {
        return Broken(st.error());
      }
      return inner;
    }
    bool failed() const { return failed_; }

   private:
    Error Broken(Error e) {
      failed_ = true;
      return e.Wrap("dbx: savepoint");
    }
    template <class R>
    R Note(R r) {
      if (!r) {
        failed_ = true;
        last_failure_ = r.error();
      }
      return r;
    }
    // Whether the transaction is still open: SQLite ends it itself after
    // some failures, and a statement run then would commit on its own.
    Status Open() {
      if (!sqlite3_get_autocommit(db_.db_)) return Ok();
      failed_ = true;
      return DatabaseError("dbx: the transaction has ended: the database rolled it back", ErrorKind::kOther, "0");
    }
    SQLiteDB& db_;
    bool failed_ = false;
    std::optional<Error> last_failure_;  // the last statement that failed
  };

  // BEGIN IMMEDIATE, `fn`, COMMIT or ROLLBACK. With `all_or_nothing`, a
  // statement that failed inside `fn` fails the transaction, as PostgreSQL
  // has it.
  Status Transaction(const std::function<Status(Tx&)>& fn, bool all_or_nothing) {
    std::lock_guard lock(mu_);
    if (auto st = EnsureOpenLocked(); !st) return st;
    if (auto st = ExecScriptLocked("BEGIN IMMEDIATE"); !st) return st.error().Wrap("dbx: begin");
    LockedTx tx(*this);
    Status st = fn(tx);
    if (st && all_or_nothing && tx.failed()) {
      st = Error::Of(base::ErrorKind::kInternal, "dbx: commit: transaction aborted by a failed statement");
    }
    if (st) {
      st = ExecScriptLocked("COMMIT");
      if (!st) st = st.error().Wrap("dbx: commit");
    }
    // After a failed COMMIT the transaction may still be open.
    if (!st && !sqlite3_get_autocommit(db_)) (void)ExecScriptLocked("ROLLBACK");
    return st;
  }

  Result<int64_t> ExecLocked(std::string_view sql, std::span<const Arg> args) {
    auto stmt = PrepareLocked(sql);
    if (!stmt) return stmt.error();
    Resetter reset{*stmt};
    if (auto st = BindLocked(*stmt, args); !st) return st.error();
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return ErrorLocked(rc);
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  Result<Rows> QueryLocked(std::string_view sql, std::span<const Arg> args) {
    auto stmt_r = PrepareLocked(sql);
    if (!stmt_r) return stmt_r.error();
    sqlite3_stmt* stmt = *stmt_r;
    Resetter reset{stmt};
    if (auto st = BindLocked(stmt, args); !st) return st.error();
    const int n = sqlite3_column_count(stmt);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      names->emplace_back(name != nullptr ? name : "");
    }
    std::shared_ptr<const std::vector<std::string>> shared_names = std::move(names);
    Rows rows(shared_names, {});
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) values.push_back(ColumnValue(stmt, c));
      rows.rows().emplace_back(std::move(values), shared_names);
    }
    if (rc != SQLITE_DONE) return ErrorLocked(rc);
    return rows;
  }

  Status ExecScriptLocked(std::string_view script) {
    const std::string text(script);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::string why = msg != nullptr ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      const int ext = sqlite3_extended_errcode(db_);
      return DatabaseError(std::move(why), KindOfCode(ext), StrCat(ext));
    }
    return Ok();
  }

  Error ErrorLocked(int rc) const {
    const int ext = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return DatabaseError(std::move(why), KindOfCode(ext), StrCat(ext));
  }

  Status EnsureOpenLocked() {
    if (closed_) return ErrClosed();
    if (db_ != nullptr) return Ok();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(dsn_.path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return DatabaseError(StrCat("open sqlite ", Quote(dsn_.path), ": ", why), ErrorKind::kConnection, StrCat(rc));
    }
    sqlite3_extended_result_codes(db, 1);
    if (auto st = ApplySettings(db); !st) {
      sqlite3_close_v2(db);
      return st;
    }
    db_ = db;
    return Ok();
  }

  // The busy time-out, the write-ahead log and foreign keys hold for every
  // database, whatever the connection text says, and the log is cut back to
  // kWALKeep whenever it starts again after a checkpoint (without a limit it
  // keeps the size of the largest transaction or checkpoint lag it ever held,
  // which a small volume may not get back); the text's own pragmas come
  // after them. Each setting is read back, since SQLite ignores some quietly
  // (a journal mode the file system can't do, an unknown pragma).
  Status ApplySettings(sqlite3* db) const {
    std::vector<Pragma> all = {{"busy_timeout", "5000"},
                               {"journal_mode", "WAL"},
                               {"foreign_keys", "on"},
                               {"journal_size_limit", std::to_string(kWALKeep)}};
    for (const Pragma& p : dsn_.pragmas) {
      bool replaced = false;
      for (Pragma& q : all) {
        if (q.name == p.name) {
          q.value = p.value;
          replaced = true;
        }
      }
      if (!replaced) all.push_back(p);
    }
    const bool in_memory = dsn_.path == ":memory:";
    for (const Pragma& p : all) {
      const std::string sql = StrCat("PRAGMA ", p.name, " = ", p.value);
      char* msg = nullptr;
      int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
      // Two connections turning a new file to the write-ahead log at once:
      // SQLite answers one of them "busy" at once, without its busy
      // handler, so that they do not wait on each other. It is tried again
      // for as long as the busy time-out.
      for (int tries = 0; rc == SQLITE_BUSY && p.name == "journal_mode" && tries < 1000; ++tries) {
        sqlite3_free(msg);
        msg = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
      }
      if (rc != SQLITE_OK) {
        std::string why = msg != nullptr ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        return Error::Of(base::ErrorKind::kInternal, StrCat("dbx: sqlite pragma ", p.name, ": ", why));
      }
      std::string want = base::ToLowerASCII(p.value);
      if (p.name == "journal_mode" && in_memory) continue;
      if (p.name == "foreign_keys") {
        if (want == "on" || want == "true" || want == "yes") want = "1";
        if (want == "off" || want == "false" || want == "no") want = "0";
      } else if (p.name != "busy_timeout" && p.name != "journal_mode") {
        continue;
      }
      std::string got;
      auto read = [](void* out, int, char** vals, char**) {
        if (vals[0] != nullptr) *static_cast<std::string*>(out) = vals[0];
        return 0;
      };
      const std::string query = StrCat("PRAGMA ", p.name);
      if (sqlite3_exec(db, query.c_str(), read, &got, nullptr) != SQLITE_OK || base::ToLowerASCII(got) != want) {
        return Error::Of(base::ErrorKind::kInternal,
                         StrCat("dbx: sqlite ", p.name, " is ", Quote(got), ", want ", Quote(want)));
      }
    }
    return Ok();
  }

  Result<sqlite3_stmt*> PrepareLocked(std::string_view sql) {
    const std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return ErrorLocked(rc);
    if (stmt == nullptr) return Error::Of(base::ErrorKind::kInternal, "dbx: empty statement");
    if (!OnlyBlanksLeft(std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail)))) {
      sqlite3_finalize(stmt);
      return Error::Of(base::ErrorKind::kInternal, "dbx: one statement per call; run scripts with ExecScript");
    }
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& [text, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
    }
    cache_.emplace(key, stmt);
    return stmt;
  }

  // Parameters are found by name ("$3"), never by position: SQLite numbers
  // them in the order they first appear in the text.
  static Status BindLocked(sqlite3_stmt* stmt, std::span<const Arg> args) {
    const int count = sqlite3_bind_parameter_count(stmt);
    std::vector<bool> used(args.size(), false);
    for (int p = 1; p <= count; ++p) {
      const char* name = sqlite3_bind_parameter_name(stmt, p);
      std::string_view nm = name != nullptr ? name : "?";
      std::optional<int64_t> n;
      if (nm.size() >= 2 && nm[0] == '$' && nm[1] != '-' && nm[1] != '+') n = base::ParseInt64(nm.substr(1));
      if (!n || *n < 1 || static_cast<size_t>(*n) > args.size()) {
        return Error::Of(base::ErrorKind::kInternal,
                         StrCat("dbx: statement parameter ", nm, " has no argument (", args.size(), " given)"));
      }
      const size_t i = static_cast<size_t>(*n - 1);
      used[i] = true;
      int rc = SQLITE_OK;
      const auto& v = args[i].value();
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(stmt, p);
      } else if (const auto* iv = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, p, *iv);
      } else if (const auto* dv = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, p, *dv);
      } else if (const auto* sv = std::get_if<std::string>(&v)) {
        if (sv->find('\0') != std::string::npos || !base::IsValidUTF8(*sv)) {
          return Error::Of(base::ErrorKind::kInternal,
                           StrCat("dbx: argument $", i + 1, ": text holds a NUL byte or invalid UTF-8"));
        }
        rc = sqlite3_bind_text64(stmt, p, sv->data(), sv->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        const Bytes& b = std::get<Bytes>(v);
        // An empty byte string stays an empty blob, not NULL.
        rc = b.empty() ? sqlite3_bind_zeroblob(stmt, p, 0)
                       : sqlite3_bind_blob64(stmt, p, b.data(), b.size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) {
        return Error::Of(base::ErrorKind::kInternal, StrCat("dbx: bind $", i + 1, ": ", sqlite3_errstr(rc)));
      }
    }
    for (size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) {
        return Error::Of(base::ErrorKind::kInternal, StrCat("dbx: argument $", i + 1, " is not used by the statement"));
      }
    }
    return Ok();
  }

  static Value ColumnValue(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, c);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, c);
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, c));
        const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
        return p != nullptr ? Bytes(p, p + n) : Bytes();
      }
      default:
        return std::monostate{};
    }
  }

  const ParsedDSN dsn_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;                                 // guarded by mu_; opened by the first call
  bool closed_ = false;                                   // guarded by mu_
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // guarded by mu_: prepared statements by text
};

}  // namespace

Result<std::string> SQLiteFile(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return parsed.error();
  return std::move(parsed->path);
}

Result<std::unique_ptr<DB>> OpenSQLite(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return parsed.error();
  return std::unique_ptr<DB>(std::make_unique<SQLiteDB>(std::move(*parsed)));
}

}  // namespace kovrin::dbx::internal
