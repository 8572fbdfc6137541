/*
 * Holds the parts of the database layer that need no connection of their own: it cleans up driver
 * and connection texts, builds errors, and converts result values. Open normalises the driver text
 * and hands over to the SQLite or PostgreSQL opener; QueryRow and AddColumnIfMissing work purely
 * through the virtual Exec and Query of an Executor. Errors built by DatabaseError carry a DBError
 * detail, which KindOf and InDoubt look up again. The Row::Get overloads each convert one stored
 * Value, write the output only on success, and report failures through ColumnError.
 */
#include "dbx/db.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "dbx/internal.h"

namespace kovrin::dbx {

std::string_view DriverName(Dialect d) { return d == Dialect::kSQLite ? kDriverSQLite : kDriverPostgres; }

std::string Normalize(std::string_view driver) {
  std::string d = base::ToLowerASCII(base::TrimSpace(driver));
  if (d.empty() || d == "pg" || d == "postgres" || d == "postgresql") return std::string(kDriverPostgres);
  if (d == "sqlite" || d == "sqlite3") return std::string(kDriverSQLite);
  return d;
}

std::string SQLiteDSN(std::string_view path) {
  std::string dsn = path.empty() ? "gateway.db" : std::string(path);
  // A single "?" anywhere turns the defaults off as a group: "a.db?x=1" gets none of the three
  // settings appended here.
  if (dsn.find('?') == std::string::npos) {
    dsn += "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)";
  }
  return dsn;
}

Result<std::string> SQLiteFile(std::string_view dsn) { return internal::SQLiteFile(dsn); }

std::string QuoteConnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    // The backslash has to be escaped as well as the quote, or a value ending in one would escape
    // the closing quote. Example: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

const Error& ErrClosed() {
  // Built once, on the first call, and then shared, so the returned reference stays valid for
  // later callers.
  static const Error e = Error::Sentinel("dbx: database is closed", base::ErrorKind::kInternal);
  return e;
}

ErrorKind KindOf(const Error& e) {
  const DBError* d = e.As<DBError>();
  return d != nullptr ? d->kind() : ErrorKind::kOther;
}

bool InDoubt(const Error& e) {
  const DBError* d = e.As<DBError>();
  return d != nullptr && d->in_doubt();
}

void ArrayText::Add(std::string_view element) {
  // The text starts as "{", so a size above 1 means an element is already there and a comma is
  // due. Adding a and then b"c gives {"a","b\"c" with the brace still open. An empty element
  // becomes "" and still counts as one.
  text_ += text_.size() > 1 ? ",\"" : "\"";
  for (char c : element) {
    if (c == '\\' || c == '"') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
}

// StrCat's text selects the string_view overload, so numbers are quoted like text: 42 is stored as
// "42".
void ArrayText::Add(int64_t element) { Add(StrCat(element)); }

std::string ArrayText::Take() {
  // Puts the opening brace back for the next array, which Add's comma test relies on. With nothing
  // added the result is "{}".
  std::string out = std::exchange(text_, "{");
  out += '}';
  return out;
}

Error PostgresError(std::string message, std::string_view sqlstate) {
  // The in-doubt flag keeps its default of false: the error came back as data, so the server did
  // answer.
  return internal::DatabaseError(std::move(message), internal::PostgresKind(sqlstate), std::string(sqlstate));
}

namespace internal {

Error DatabaseError(std::string message, ErrorKind kind, std::string code, bool in_doubt) {
  // The general kind is kInternal for every database error; the finer kind lives only in the
  // DBError detail, so callers that branch must ask KindOf.
  return Error::WithDetail(std::move(message), std::make_shared<DBError>(kind, std::move(code), in_doubt))
      .WithKind(base::ErrorKind::kInternal);
}

// Skips blanks, semicolons and comments one piece at a time and fails at the first other
// character. "; -- done" passes, while "; SELECT 1" stops at the S.
bool OnlyBlanksLeft(std::string_view tail) {
  size_t i = 0;
  while (i < tail.size()) {
    const char c = tail[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (tail.substr(i, 2) == "--") {
      const size_t nl = tail.find('\n', i);
      // A line comment may end with the text instead of a newline, and then nothing can follow it.
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else if (tail.substr(i, 2) == "/*") {
      const size_t end = tail.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace internal

Result<std::unique_ptr<DB>> Open(std::string_view driver, std::string_view conn, const PoolOptions& pool) {
  const std::string d = Normalize(driver);
  if (d == kDriverSQLite) return internal::OpenSQLite(conn);
  if (d == kDriverPostgres) return internal::OpenPostgres(conn, pool);
  return Error::Of(base::ErrorKind::kInvalid,
                   StrCat("dbx: unsupported database driver ", Quote(driver), R"( (use "postgres" or "sqlite"))"));
}

Result<std::optional<Row>> Executor::QueryRow(std::string_view sql, std::initializer_list<Arg> args) {
  auto rows = Query(sql, std::span<const Arg>(args.begin(), args.size()));
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Row>();
  // The query has already been read whole and the other rows are dropped here, so a query that can
  // match many rows should carry its own LIMIT. The row shares ownership of its column names, so
  // it outlives the Rows it is moved from.
  return std::optional<Row>(std::move(rows->rows().front()));
}

Result<std::optional<Row>> Executor::QueryRow(std::string_view sql, const std::vector<Arg>& args) {
  auto rows = Query(sql, std::span<const Arg>(args));
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->rows().front()));
}

namespace {

// Table and column names cannot be sent as $1 arguments and are spliced into the statement, so
// only ASCII letters, digits and "_" pass. An empty name is refused.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Status AddColumnIfMissing(Executor& db, std::string_view table, std::string_view column, std::string_view definition) {
  if (!IsPlainName(table) || !IsPlainName(column)) {
    return Error::Of(base::ErrorKind::kInternal,
                     StrCat("dbx: add column ", Quote(column), " to ", Quote(table), ": not a plain name"));
  }
  if (db.Dialect() == Dialect::kPostgres) {
    auto n = db.Exec(StrCat("ALTER TABLE ", table, " ADD COLUMN IF NOT EXISTS ", column, " ", definition));
    if (!n) return n.error();
    return Ok();
  }
  // Rows of PRAGMA table_info: position, name, type, not-null flag, default,
  // primary-key flag.
  if (auto rows = db.Query(StrCat("PRAGMA table_info(", table, ")"))) {
    for (const Row& row : *rows) {
      std::string name;
      if (row.size() > 1 && row.Get(1, name) && name == column) return Ok();
    }
  }
  // SQLite's ADD COLUMN has no IF NOT EXISTS, hence the lookup above. A failed lookup or an
  // unknown table also ends up here, and the caller then gets the error of the ALTER.
  auto n = db.Exec(StrCat("ALTER TABLE ", table, " ADD COLUMN ", column, " ", definition));
  if (!n) return n.error();
  return Ok();
}

// ---- rows

const std::vector<std::string>& Rows::Columns() const {
  // Default-constructed Rows have no column list; the static gives them an empty one that a
  // reference can safely outlive the call with.
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

std::string_view Row::Name(size_t i) const {
  // An index past the end must give an empty name, since ColumnError also asks for the name when
  // the column does not exist.
  if (names_ && i < names_->size()) return (*names_)[i];
  return {};
}

Error Row::ColumnError(size_t i, std::string_view why) const {
  return Error::Of(base::ErrorKind::kInternal, StrCat("scan column ", i, " (", Name(i), "): ", why));
}

namespace {

std::string_view TypeName(const Value& v) {
  // The case numbers follow the order of the alternatives in Value; reordering that variant means
  // changing them too.
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "double";
    case 3: return "text";
    default: return "bytes";
  }
}

}  // namespace

Status Row::Get(size_t i, int64_t& out) const {
  if (i >= values_.size()) return ColumnError(i, "no such column");
  const Value& v = values_[i];
  if (const auto* n = std::get_if<int64_t>(&v)) {
    out = *n;
    return Ok();
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the int64
    // range is undefined behaviour. 3.0 gives 3; 3.5 and 1e19 are refused.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      out = static_cast<int64_t>(*d);
      return Ok();
    }
    return ColumnError(i, "double is not an integer");
  }
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) text = *s;
  else if (const auto* b = std::get_if<Bytes>(&v)) text = base::AsText(*b);
  else return ColumnError(i, StrCat("cannot read ", TypeName(v), " as an integer"));
  if (auto n = base::ParseInt64(text)) {
    out = *n;
    return Ok();
  }
  return ColumnError(i, StrCat("text ", Quote(text), " is not an integer"));
}

Status Row::Get(size_t i, int& out) const {
  int64_t n = 0;
  // Reads through the int64 overload, so the same sources are accepted, and then narrows:
  // 2147483648 is out of range.
  if (auto st = Get(i, n); !st) return st;
  if (n < INT32_MIN || n > INT32_MAX) return ColumnError(i, "integer out of range");
  out = static_cast<int>(n);
  return Ok();
}

Status Row::Get(size_t i, bool& out) const {
  if (i >= values_.size()) return ColumnError(i, "no such column");
  const Value& v = values_[i];
  if (const auto* n = std::get_if<int64_t>(&v)) {
    if (*n == 0 || *n == 1) {
      out = *n == 1;
      return Ok();
    }
    return ColumnError(i, StrCat("integer ", *n, " is not a flag"));
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // The match is exact and case-sensitive: "TRUE" or "yes" is an error rather than a guess.
    if (*s == "t" || *s == "true" || *s == "1") out = true;
    else if (*s == "f" || *s == "false" || *s == "0") out = false;
    else return ColumnError(i, StrCat("text ", Quote(*s), " is not a flag"));
    return Ok();
  }
  return ColumnError(i, StrCat("cannot read ", TypeName(v), " as a flag"));
}

Status Row::Get(size_t i, double& out) const {
  if (i >= values_.size()) return ColumnError(i, "no such column");
  const Value& v = values_[i];
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return Ok();
  }
  if (const auto* n = std::get_if<int64_t>(&v)) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    out = static_cast<double>(*n);
    return Ok();
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    double d = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), d);
    // The whole text must be consumed, otherwise "1.5x" would read as 1.5. Empty text fails
    // through the error code.
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) {
      out = d;
      return Ok();
    }
    return ColumnError(i, StrCat("text ", Quote(*s), " is not a number"));
  }
  return ColumnError(i, StrCat("cannot read ", TypeName(v), " as a number"));
}

Status Row::Get(size_t i, std::string& out) const {
  if (i >= values_.size()) return ColumnError(i, "no such column");
  const Value& v = values_[i];
  if (const auto* s = std::get_if<std::string>(&v)) out = *s;
  else if (const auto* b = std::get_if<Bytes>(&v)) out.assign(b->begin(), b->end());
  else if (const auto* n = std::get_if<int64_t>(&v)) out = StrCat(*n);
  else if (const auto* d = std::get_if<double>(&v)) {
    // The shortest form that reads back as the same double takes at most 24 characters, so the
    // buffer suffices. to_chars writes no terminating NUL, hence the assignment by end pointer.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), *d);
    out.assign(buf, r.ptr);
  } else {
    return ColumnError(i, "cannot read NULL as text");
  }
  return Ok();
}

Status Row::Get(size_t i, Bytes& out) const {
  if (i >= values_.size()) return ColumnError(i, "no such column");
  const Value& v = values_[i];
  if (const auto* b = std::get_if<Bytes>(&v)) out = *b;
  else if (const auto* s = std::get_if<std::string>(&v)) out.assign(s->begin(), s->end());
  else if (std::holds_alternative<std::monostate>(v)) out.clear();
  else return ColumnError(i, StrCat("cannot read ", TypeName(v), " as bytes"));
  return Ok();
}

}  // namespace kovrin::dbx
