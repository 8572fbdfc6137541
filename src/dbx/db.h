// The gateway's database handle: SQLite (one file, one connection) or a
// PostgreSQL pool, behind one small interface.
//
// Statements are written once for both databases with the placeholders
// $1, $2, ... and typed arguments (null, integer, double, text, bytes). Byte
// strings always travel as binary (SQLite blobs, PostgreSQL bytea); text never
// turns into bytes or numbers on the way in. Results are read into memory
// whole, so no cursor is left open on the connection while the caller works.
//
// Statement texts come from code, never from request data: values go in
// arguments. Each call on the DB is one statement on its own (autocommit);
// ExecScript runs a script of several statements without arguments. WithTx runs
// several statements as one transaction on one connection, and WithSchemaLock
// serialises schema changes between processes sharing the database.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace kovrin::dbx {

enum class Dialect { kSQLite, kPostgres };

inline constexpr std::string_view kDriverSQLite = "sqlite";
inline constexpr std::string_view kDriverPostgres = "postgres";

// "sqlite" or "postgres".
std::string_view DriverName(Dialect d);

// Surrounding white space trimmed, lower-cased; "", "pg", "postgres" and
// "postgresql" give "postgres", "sqlite" and "sqlite3" give "sqlite"; any other
// text comes back trimmed and lowered.
std::string Normalize(std::string_view driver);

// The SQLite connection text for a database file: an empty path means
// "gateway.db"; a path without "?" gets
// "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)";
// a path holding "?" comes back unchanged. Open applies those three settings
// to every SQLite database whatever the text says, so none is lost.
std::string SQLiteDSN(std::string_view path);

// The database file an SQLite connection text names: the text without its
// "_pragma" settings. Errors as Open's for a malformed text.
Result<std::string> SQLiteFile(std::string_view dsn);

// One conninfo value quoted for libpq: in single quotes, with "\" and "'"
// escaped by a backslash, so that no value can add or change parameters.
std::string QuoteConnValue(std::string_view value);

// The PostgreSQL connection text the pool connects with. The gateway writes
// on every connection, so a text that names several hosts (libpq's list,
// "host=a,b" or "postgresql://a,b/db") asks for a server that takes writes:
// target_session_attrs=read-write is added when it says none, and a target
// that may be a standby ("any", "read-only", "standby", "prefer-standby") is
// refused (kInvalid). One host: the text as given. Errors never quote the
// text, which may hold a password.
Result<std::string> PostgresConnText(std::string_view conninfo);

// Pool settings (PostgreSQL; SQLite always has exactly one connection).
struct PoolOptions {
  int MaxOpenConns = 50;  // connections open at once, in use or idle
  int MaxIdleConns = 25;  // idle connections kept for reuse
  base::Duration ConnMaxLifetime = base::Duration::Minutes(30);  // a connection older is closed
  base::Duration AcquireTimeout = base::Duration::Seconds(30);  // wait for a free connection
};

// One argument of a statement.
class Arg {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}  // NOLINT: implicit by design
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  // Flags are stored as INTEGER 1 or 0.
  Arg(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}  // NOLINT
  Arg(double v) : v_(v) {}  // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Arg(const std::string& s) : v_(s) {}  // NOLINT
  Arg(std::string&& s) : v_(std::move(s)) {}  // NOLINT
  Arg(const char* s) : v_(std::string(s)) {}  // NOLINT
  Arg(const Bytes& b) : v_(b) {}  // NOLINT
  Arg(Bytes&& b) : v_(std::move(b)) {}  // NOLINT
  static Arg Blob(ByteView b) { return Arg(Bytes(b.begin(), b.end())); }
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT: absent is NULL
    if (v) *this = Arg(*v);
  }

  const Storage& value() const { return v_; }

 private:
  Storage v_;
};

// One value of a result row.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

// One result row. Values keep the database's own types: SQLite's storage class,
// PostgreSQL's column type (integers and booleans as int64, floating and
// numeric columns as double, bytea as bytes, everything else as text).
class Row {
 public:
  Row() = default;
  Row(std::vector<Value> values, std::shared_ptr<const std::vector<std::string>> names)
      : values_(std::move(values)), names_(std::move(names)) {}

  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_.at(i); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  std::string_view Name(size_t i) const;

  // Converts column i into `out`. Integers accept integers, integral doubles and
  // decimal text; doubles accept numbers and numeric text; text accepts text,
  // bytes and numbers (written in decimal); bytes accept bytes and text; bool
  // accepts 0/1 and "t"/"f"/"true"/"false". NULL fails except into bytes
  // (empty) and std::optional (absent). A failure names the column.
  Status Get(size_t i, int64_t& out) const;
  Status Get(size_t i, int& out) const;
  Status Get(size_t i, bool& out) const;
  Status Get(size_t i, double& out) const;
  Status Get(size_t i, std::string& out) const;
  Status Get(size_t i, Bytes& out) const;
  template <class T>
  Status Get(size_t i, std::optional<T>& out) const {
    if (IsNull(i)) {
      out.reset();
      return Ok();
    }
    T v{};
    if (auto st = Get(i, v); !st) return st;
    out = std::move(v);
    return Ok();
  }
  template <class T>
  Result<T> As(size_t i) const {
    T v{};
    if (auto st = Get(i, v); !st) return st.error();
    return v;
  }

  // Reads the columns from the first on, one output per column, in order:
  // row.Scan(id, seq, hash). Stops at the first failure.
  template <class... T>
  Status Scan(T&... out) const {
    Status st;
    size_t i = 0;
    ((st ? (st = Get(i++, out), void()) : void()), ...);
    return st;
  }

 private:
  Error ColumnError(size_t i, std::string_view why) const;

  std::vector<Value> values_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

// All rows of a result, read whole.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  std::vector<Row>& rows() { return rows_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

// PostgreSQL's text form of an array, the argument of a TEXT[] or BIGINT[]
// parameter: each element in double quotes, a backslash before each backslash
// and double quote in it, so that every element stands for itself and none
// reads as NULL. Elements must be valid UTF-8 without NUL, as every text
// argument.
class ArrayText {
 public:
  void Add(std::string_view element);
  void Add(int64_t element);
  // The array's text; the builder starts again empty.
  std::string Take();

 private:
  std::string text_ = "{";
};

// What kind of failure a database error was, for the few callers that branch.
enum class ErrorKind {
  kOther,
  kUniqueViolation,  // a unique or primary key already holds the value
  kConstraint,  // another constraint, or a trigger that refused the row
  kConnection,  // the connection broke or could not be made
  kBusy,  // another connection held the database's lock past the busy time-out; nothing was done
};

// Detail attached to every error that comes from the database itself.
class DBError final : public ErrorDetail {
 public:
  DBError(ErrorKind kind, std::string code, bool in_doubt = false)
      : kind_(kind), code_(std::move(code)), in_doubt_(in_doubt) {}
  ErrorKind kind() const { return kind_; }
  // The statement (or COMMIT) had been sent when the connection was lost:
  // it may have been applied (see InDoubt).
  bool in_doubt() const { return in_doubt_; }
  // PostgreSQL's SQLSTATE ("23505"), or SQLite's extended result code
  // ("2067").
  const std::string& code() const { return code_; }

 private:
  ErrorKind kind_;
  std::string code_;
  bool in_doubt_ = false;
};

// The kind of a database error along the chain, kOther when there is none.
ErrorKind KindOf(const Error& e);

// Whether a failure leaves its statement in doubt: it went out on a
// PostgreSQL connection that was lost before its answer came, so the server
// may have applied it (a COMMIT, an autocommit statement). dbx never sends
// such a statement again; whoever must know looks the outcome up on another
// connection. Such an error is returned only once the server session that
// lost the answer has ended (on a loaded server the statement may not have
// run yet): it may end on its own for 5 s, then dbx terminates it. A read on
// another connection then tells the outcome for good; when the session's
// end is not seen within about 10 s, the error says "dbx: the lost session
// was not seen to end". A connection that could not be made, or that was lost before
// the COMMIT of its transaction was sent, is not in doubt: nothing of it
// stands. Never true on SQLite.
bool InDoubt(const Error& e);

// An error the PostgreSQL server raised that a statement handed back as data
// (a database function that caught it): its message, with the kind KindOf
// reads from its SQLSTATE as for the server's own errors.
Error PostgresError(std::string message, std::string_view sqlstate);

// "dbx: database is closed": every call after Close.
const Error& ErrClosed();

// Runs statements: the DB itself (each call on a connection of its own) or
// the one connection of a transaction or a schema lock.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual dbx::Dialect Dialect() const = 0;
  std::string_view Driver() const { return DriverName(Dialect()); }

  // Runs one statement and returns the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args) = 0;
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<int64_t> Exec(std::string_view sql, const std::vector<Arg>& args) {
    return Exec(sql, std::span<const Arg>(args));
  }

  // Runs one query and returns all its rows.
  virtual Result<Rows> Query(std::string_view sql, std::span<const Arg> args) = 0;
  Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> Query(std::string_view sql, const std::vector<Arg>& args) {
    return Query(sql, std::span<const Arg>(args));
  }

  // The first row of a query, or nullopt when it has none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {});
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Arg>& args);

  // Runs a script of several statements separated by ";", without arguments.
  virtual Status ExecScript(std::string_view script) = 0;
};

// One statement and its arguments, for Tx::ExecEach.
struct Statement {
  std::string_view sql;
  std::span<const Arg> args;
};

// What Tx::ExecEach did: the statements from the first on that ran through,
// why the next one failed (none when all ran through), and whether the
// transaction was committed with them.
struct EachOutcome {
  size_t done = 0;
  std::optional<Error> failed;
  bool committed = false;
};

// What Tx::ExecEach does once every statement ran through.
enum class EachThen {
  kGoOn,  // nothing more: the transaction goes on
  kCommit,  // commit the transaction at once (PostgreSQL; SQLite goes on and commits at the end as usual)
};

// The statements of one transaction (see DB::WithTx). Valid only inside the
// callback that received it, on the thread that runs that callback.
class Tx : public Executor {
 public:
  // Lock(key), then the query `sql`, whose rows it sees are those committed
  // by the time the lock was granted; returns its first row, or nullopt. On
  // PostgreSQL both go out in one round trip (a pipeline). A failure to take
  // the lock is "dbx: lock: ...".
  [[nodiscard]] virtual Result<std::optional<Row>> LockAndQueryRow(int64_t key, std::string_view sql,
                                                                   std::span<const Arg> args = {}) = 0;
  // Runs `statements` in order, each in a savepoint of its own, and stops at
  // the first that fails: what that one did is undone (ROLLBACK TO SAVEPOINT)
  // and the transaction goes on, with the statements before it standing and
  // those after it not run. Such a failure is the outcome's, and does not
  // fail the transaction. An error means the transaction cannot go on (the
  // connection broke, a savepoint could not be taken or undone); the
  // transaction then fails. PostgreSQL sends the statements, their savepoints
  // and releases in one round trip (a pipeline) and reads the answers after,
  // so keep the list to tens of statements.
  //
  // With EachThen::kCommit on PostgreSQL, a COMMIT follows the statements in
  // the same round trip and runs when all of them ran through (`committed`);
  // after a failure it is skipped and the transaction goes on as above. Once
  // a COMMIT went out, the transaction has ended: no statement may follow
  // (each is refused), the callback should return success, and WithTx never
  // runs it again, whatever became of the COMMIT. A COMMIT that failed is the
  // error "dbx: commit: ...".
  [[nodiscard]] virtual Result<EachOutcome> ExecEach(std::span<const Statement> statements, EachThen then) = 0;
  [[nodiscard]] Result<EachOutcome> ExecEach(std::span<const Statement> statements) {
    return ExecEach(statements, EachThen::kGoOn);
  }

  // Runs `fn` on this transaction inside a savepoint of its own. The value
  // is what `fn` returned: when it failed, or when a statement inside it
  // failed although `fn` went on ("dbx: savepoint: a statement failed
  // inside: ..."), everything it did is undone (ROLLBACK TO SAVEPOINT) and
  // the transaction goes on as if `fn` had not run; when it succeeded, what
  // it did stands within the transaction. The error says that the
  // transaction cannot go on ("dbx: savepoint: ..."): the connection broke,
  // the savepoint could not be taken, released or undone, or SQLite rolled
  // the whole transaction back itself (a full disk, an I/O error), savepoint
  // included. The transaction then fails whole and nothing of it stands, so
  // the callback of WithTx returns that error. Savepoints nest; `fn` uses
  // only the executor it is given (this transaction) and must not commit.
  [[nodiscard]] virtual Result<Status> InSavepoint(const std::function<Status(Executor&)>& fn) = 0;

  // Takes the database-wide lock `key` for the rest of the transaction,
  // waiting while another transaction holds it: the writers that take the
  // same key run one after another. PostgreSQL: an advisory transaction lock;
  // SQLite: nothing more is needed, since an SQLite transaction holds the
  // database's write lock from its start.
  virtual Status Lock(int64_t key) = 0;
};

// A database handle. Thread-safe: SQLite calls are serialised on the one
// connection; PostgreSQL calls each check out their own connection, which is
// never used by two threads at once.
//
// PostgreSQL connections that broke are dropped from the pool, and an idle
// one that the server has closed or is closing (every one, after a restart)
// is dropped before a statement is sent on it. While no connection can be
// made, one caller at a time tries again, after a pause of 50 ms that doubles
// up to a second, and the others fail at once with the last failure
// (kConnection). A statement that was sent and lost its connection on the way
// fails with kConnection and is not sent again, since it may have been
// applied. A statement that ran but whose own commit failed (a deferred
// constraint) fails with "dbx: commit: ..." and the kind of its cause;
// nothing of it stands.
//
// PostgreSQL prepares each query and data change (SELECT, INSERT, UPDATE,
// DELETE, WITH) on a connection the first time it runs there, keyed by its
// text and which arguments are bytes, and runs it prepared from then on (at
// most 200 statements a connection; beyond, unprepared). A prepared query
// whose result no longer fits its table after a column was added is prepared
// afresh: on its own it simply runs again, inside a transaction it fails that
// transaction once.
class DB : public Executor {
 public:
  // Runs `fn` inside one transaction on one connection: BEGIN (SQLite: BEGIN
  // IMMEDIATE, which takes the write lock at once, so that transactions of
  // other processes on the file wait for it within the busy time-out instead
  // of failing half-way), then `fn`, then COMMIT when `fn` succeeds and
  // ROLLBACK when it fails. A statement that failed inside `fn` fails the
  // whole transaction even when `fn` goes on ("dbx: commit: transaction
  // aborted by a failed statement"). Returns the failure of `fn`, of BEGIN
  // ("dbx: begin: ...") or of COMMIT ("dbx: commit: ..."). Inside `fn` use only
  // `tx`: the DB itself would run outside the transaction (PostgreSQL) or wait
  // forever for the connection the transaction holds (SQLite).
  //
  // PostgreSQL: BEGIN goes out together with the first statement of `fn`, in
  // one round trip. When the connection ends before COMMIT was sent (the server
  // restarted, the backend was terminated) or none could be made, nothing of
  // the transaction stands, and it runs once more, `fn` included, on a fresh
  // connection. So `fn` may run twice: it must set what it hands out afresh
  // on each run (read, say, a head again rather than keep the first run's).
  // A failed COMMIT is not run again: it may have been applied.
  virtual Status WithTx(const std::function<Status(Tx&)>& fn) = 0;

  // Runs `fn` on one connection that holds the database-wide schema lock, so
  // that processes starting together on one database create and migrate their
  // tables one after another instead of colliding in the catalog. A failed
  // statement in `fn` leaves the others standing. PostgreSQL: a session
  // advisory lock on a fixed key, each statement committed on its own, the
  // lock released afterwards (a connection whose release fails is closed,
  // which releases it too). SQLite: an IMMEDIATE transaction, committed when
  // `fn` succeeds and rolled back when it fails. Returns the failure of `fn` or
  // of taking the lock. Inside `fn` use only the executor passed in, as in
  // WithTx.
  virtual Status WithSchemaLock(const std::function<Status(Executor&)>& fn) = 0;

  // Makes sure the database can be reached (connects when needed).
  virtual Status Ping() = 0;

  // Closes the connections. Idempotent; every later call fails with
  // ErrClosed(). Calls running at that moment finish first.
  virtual Status Close() = 0;
};

// Adds `column` with `definition` ("TEXT NOT NULL DEFAULT ''") to `table` when
// the table lacks it: PostgreSQL "ALTER TABLE t ADD COLUMN IF NOT EXISTS ...";
// SQLite reads PRAGMA table_info first (a failed read counts as missing) and
// adds the column when no row names it exactly. The names and the definition
// come from code; a name that is not letters, digits and "_" is refused.
// Returns the failure of the ALTER.
Status AddColumnIfMissing(Executor& db, std::string_view table, std::string_view column, std::string_view definition);

// For fault tests only: a hook called on the thread that sends each
// PostgreSQL statement or script, with the socket of its connection and its
// text, just before it is sent (kBefore) and once it has gone out, before its
// answer is read (kAfter), so that a test can break the connection at that
// moment (shutdown(2) on the socket). A null hook removes it. Unset, it costs
// one relaxed atomic load per statement.
enum class SendPoint { kBefore, kAfter };
using SendHookFn = std::function<void(SendPoint point, int socket, std::string_view sql)>;
void SetSendHookForTesting(SendHookFn hook);

// Opens a database for a driver text (normalised first) and a connection text:
// for "sqlite" the SQLite connection text (see SQLiteDSN), for "postgres" a
// libpq conninfo. Nothing is connected yet: the first call (normally Ping)
// connects. Error: `dbx: unsupported database driver "x" (use "postgres" or
// "sqlite")` quoting the driver text passed in.
Result<std::unique_ptr<DB>> Open(std::string_view driver, std::string_view conn,
                                 const PoolOptions& pool = {});

}  // namespace kovrin::dbx
