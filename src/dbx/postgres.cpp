// PostgreSQL: a pool of libpq connections, one per call, never shared
// between threads.

#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "dbx/internal.h"

namespace kovrin::dbx::internal {

ErrorKind PostgresKind(std::string_view state) {
  if (state == "23505") return ErrorKind::kUniqueViolation;
  if (state.substr(0, 2) == "23" || state == "P0001") return ErrorKind::kConstraint;
  if (state.substr(0, 2) == "08") return ErrorKind::kConnection;
  return ErrorKind::kOther;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr Oid kByteaOid = 17;

// Type OIDs of the results we convert from text.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26, kFloat4Oid = 700,
              kFloat8Oid = 701, kNumericOid = 1700;

std::string TrimMessage(const char* m) {
  if (m == nullptr) return "unknown error";
  std::string_view v(m);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
}

Value ConvertText(Oid type, const char* p, int len) {
  const std::string_view s(p, static_cast<size_t>(len));
  switch (type) {
    case kBoolOid:
      return static_cast<int64_t>(s == "t" ? 1 : 0);
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid: {
      int64_t n = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
      return std::string(s);
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
      return std::string(s);
    }
    case kByteaOid: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (raw == nullptr) return std::string(s);
      Bytes b(raw, raw + n);
      PQfreemem(raw);
      return b;
    }
    default:
      return std::string(s);
  }
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

Status Check(PGconn* pg, PGresult* r) {
  const ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return Ok();
  // A statement whose connection was lost on the way may have been applied.
  if (r == nullptr) return DatabaseError(TrimMessage(PQerrorMessage(pg)), ErrorKind::kConnection, "08006", true);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string code = state != nullptr ? state : "";
  ErrorKind kind = PostgresKind(code);
  if (PQstatus(pg) != CONNECTION_OK) kind = ErrorKind::kConnection;
  return DatabaseError(primary != nullptr ? std::string(primary) : TrimMessage(PQresultErrorMessage(r)), kind,
                       std::move(code), kind == ErrorKind::kConnection);
}

// The arguments of one statement in libpq's form, filled in place: `values`
// points into `texts`, so the whole is never copied or moved.
struct Params {
  explicit Params(size_t n) : texts(n), values(n, nullptr), lengths(n, 0), formats(n, 0), types(n, 0) {}
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  int size() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

Status FillParams(std::span<const Arg> args, Params& p) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& v = args[i].value();
    if (const auto* iv = std::get_if<int64_t>(&v)) {
      p.texts[i] = StrCat(*iv);
    } else if (const auto* dv = std::get_if<double>(&v)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof(buf), *dv);
      p.texts[i].assign(buf, r.ptr);
    } else if (const auto* sv = std::get_if<std::string>(&v)) {
      if (sv->find('\0') != std::string::npos || !base::IsValidUTF8(*sv)) {
        return Error::Of(base::ErrorKind::kInternal,
                         StrCat("dbx: argument $", i + 1, ": text holds a NUL byte or invalid UTF-8"));
      }
      p.values[i] = sv->data();
      p.lengths[i] = static_cast<int>(sv->size());
      continue;
    } else if (const auto* bv = std::get_if<Bytes>(&v)) {
      static const char kEmpty = 0;
      p.values[i] = bv->empty() ? &kEmpty : reinterpret_cast<const char*>(bv->data());
      p.lengths[i] = static_cast<int>(bv->size());
      p.formats[i] = 1;
      p.types[i] = kByteaOid;
      continue;
    } else {
      continue;  // NULL
    }
    p.values[i] = p.texts[i].c_str();
    p.lengths[i] = static_cast<int>(p.texts[i].size());
  }
  return Ok();
}

// The statements prepared on one connection, by text and argument types: a
// statement the connection ran before is neither parsed nor planned again.
// Only plain queries and data changes are kept (not schema changes, whose
// texts are often built once), at most kMaxPrepared per connection; beyond
// that, statements run unprepared.
class StatementCache {
 public:
  static constexpr size_t kMaxPrepared = 200;

  static bool Worth(std::string_view sql) {
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t')) sql.remove_prefix(1);
    for (std::string_view verb : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
      if (sql.size() > verb.size() && base::EqualFoldASCII(sql.substr(0, verb.size()), verb) &&
          (sql[verb.size()] == ' ' || sql[verb.size()] == '\n')) {
        return true;
      }
    }
    return false;
  }
  static std::string Key(std::string_view sql, const std::vector<Oid>& types) {
    std::string key(sql);
    key.push_back('\0');
    for (Oid t : types) key.push_back(t == kByteaOid ? 'b' : '-');
    return key;
  }
  // The name the statement is prepared under, or nullptr.
  const std::string* Find(const std::string& key) const {
    auto it = names_.find(key);
    return it == names_.end() ? nullptr : &it->second;
  }
  // A fresh name for a statement about to be prepared, or nullptr when the
  // connection holds enough of them.
  const std::string* Add(const std::string& key) {
    if (made_ >= kMaxPrepared) return nullptr;
    auto [it, added] = names_.emplace(key, StrCat("kovrin_", made_));
    if (!added) return &it->second;
    ++made_;
    return &it->second;
  }
  // Drops a statement whose preparation failed or whose plan no longer fits
  // the tables; it is prepared again under a new name when next used.
  void Forget(const std::string& key) { names_.erase(key); }

 private:
  std::unordered_map<std::string, std::string> names_;
  size_t made_ = 0;  // names handed out, the forgotten included: each stays on the server
};

// A prepared statement whose result no longer fits the table it reads
// ("cached plan must not change result type", after a column was added).
bool StalePlan(PGresult* r) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::string_view(state) == "0A000";
}

// The test hook around sends (see SetSendHookForTesting); null almost always.
std::mutex send_hook_mu;
std::shared_ptr<const SendHookFn> send_hook;  // guarded by send_hook_mu
std::atomic<bool> send_hook_set{false};

void SendHook(SendPoint point, int socket, std::string_view sql) {
  if (!send_hook_set.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const SendHookFn> hook;
  {
    std::lock_guard lock(send_hook_mu);
    hook = send_hook;
  }
  if (hook) (*hook)(point, socket, sql);
}

// The answer of the statement just sent on `pg` (nullptr when it could not
// be sent): its own result, unless a failure follows it, which outside a
// transaction is its commit failing (a deferred constraint) and becomes the
// answer as "dbx: commit: ...".
Result<ResultPtr> Await(PGconn* pg, bool sent) {
  if (!sent) return Check(pg, nullptr).error();
  ResultPtr answer(PQgetResult(pg));
  ResultPtr after;
  for (ResultPtr r(PQgetResult(pg)); r != nullptr; r.reset(PQgetResult(pg))) {
    if (after == nullptr && PQresultStatus(r.get()) == PGRES_FATAL_ERROR) after = std::move(r);
  }
  if (after != nullptr && answer != nullptr && PQresultStatus(answer.get()) != PGRES_FATAL_ERROR) {
    return Check(pg, after.get()).error().Wrap("dbx: commit");
  }
  return answer;
}

// One statement with its arguments on `pg`, prepared on first use when
// `cache` has room.
Result<ResultPtr> RunOn(PGconn* pg, StatementCache* cache, std::string_view sql, std::span<const Arg> args) {
  Params p(args.size());
  if (auto st = FillParams(args, p); !st) return st.error();
  const std::string text(sql);
  if (cache != nullptr && StatementCache::Worth(sql)) {
    const std::string key = StatementCache::Key(sql, p.types);
    const std::string* name = cache->Find(key);
    if (name == nullptr && (name = cache->Add(key)) != nullptr) {
      ResultPtr prepared(PQprepare(pg, name->c_str(), text.c_str(), p.size(), p.types.data()));
      if (auto st = Check(pg, prepared.get()); !st) {
        cache->Forget(key);
        return st.error();
      }
    }
    if (name != nullptr) {
      SendHook(SendPoint::kBefore, PQsocket(pg), sql);
      const bool sent = PQsendQueryPrepared(pg, name->c_str(), p.size(), p.values.data(), p.lengths.data(),
                                            p.formats.data(), 0) == 1;
      if (sent) SendHook(SendPoint::kAfter, PQsocket(pg), sql);
      auto res = Await(pg, sent);
      if (!res) return res.error();
      if (StalePlan(res->get())) {
        cache->Forget(key);
        // Outside a transaction the refused statement did nothing: it runs
        // again unprepared. Inside one, the transaction has failed with it.
        if (PQtransactionStatus(pg) == PQTRANS_IDLE) return RunOn(pg, nullptr, sql, args);
      }
      if (auto st = Check(pg, res->get()); !st) return st.error();
      return res;
    }
  }
  SendHook(SendPoint::kBefore, PQsocket(pg), sql);
  const bool sent = PQsendQueryParams(pg, text.c_str(), p.size(), p.types.data(), p.values.data(), p.lengths.data(),
                                      p.formats.data(), 0) == 1;
  if (sent) SendHook(SendPoint::kAfter, PQsocket(pg), sql);
  auto res = Await(pg, sent);
  if (!res) return res.error();
  if (auto st = Check(pg, res->get()); !st) return st.error();
  return res;
}

Error LostConnection(PGconn* pg) {
  return DatabaseError(TrimMessage(PQerrorMessage(pg)), ErrorKind::kConnection, "08006", true);
}

// The same failure, known not to have been applied: the transaction it
// belonged to ended before its COMMIT was sent.
Error NotApplied(const Error& e) {
  if (!InDoubt(e)) return e;
  const DBError* d = e.As<DBError>();
  return DatabaseError(e.message(), d->kind(), d->code(), false);
}

// A script of statements without arguments on `pg`.
Status ScriptOn(PGconn* pg, std::string_view script) {
  const std::string text(script);
  SendHook(SendPoint::kBefore, PQsocket(pg), script);
  if (PQsendQuery(pg, text.c_str()) != 1) return Check(pg, nullptr);
  SendHook(SendPoint::kAfter, PQsocket(pg), script);
  // Every result is read; the last failure (or the last result) is the
  // answer, as PQexec has it.
  ResultPtr answer;
  for (ResultPtr r(PQgetResult(pg)); r != nullptr; r.reset(PQgetResult(pg))) {
    if (answer == nullptr || PQresultStatus(answer.get()) != PGRES_FATAL_ERROR) answer = std::move(r);
  }
  return Check(pg, answer.get());
}

// Whether the server has sent something on `pg` that nobody asked for. Between
// statements a connection has nothing to say, so anything readable there is
// the server's farewell (a restart or a terminated backend sends its FATAL
// notice and closes) or the close itself.
bool Unasked(PGconn* pg) {
  pollfd p{};
  p.fd = PQsocket(pg);
  if (p.fd < 0) return true;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

// Whether an idle connection may take a statement: open, outside any
// transaction, and not being closed by the server. The pool hands out no other
// one, so a statement is never sent on a connection known to be gone.
bool Usable(PGconn* pg) {
  return PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE && !Unasked(pg);
}

// Whether the connection of a transaction has ended (or is ending) under it.
// The server rolls back a transaction whose connection ends before COMMIT.
bool Lost(PGconn* pg) {
  return PQstatus(pg) != CONNECTION_OK || PQtransactionStatus(pg) == PQTRANS_UNKNOWN || Unasked(pg);
}

// A transaction gets a second attempt on a fresh connection only where the
// first cannot have been applied (see PostgresDB::WithTx).
constexpr int kAttempts = 2;

// The end of the server session of a connection that lost an answer: how
// long it may take on its own before it is terminated, how long it is
// waited for in all, the pauses between two looks, and how long one
// termination is waited for.
constexpr auto kEndLostGrace = std::chrono::seconds(5);
// The pause before a connection is tried again after one could not be made,
// doubled after each failure up to the second.
constexpr auto kRedialFirstPause = std::chrono::milliseconds(50);
constexpr auto kRedialMaxPause = std::chrono::milliseconds(1000);
constexpr auto kEndLostFor = std::chrono::seconds(10);
constexpr auto kEndLostFirstPause = std::chrono::milliseconds(10);
constexpr auto kEndLostMaxPause = std::chrono::milliseconds(500);
constexpr int64_t kEndLostWaitMs = 2000;

// The server session behind a connection, as the server lists it: its
// backend's pid and the client's port (-1 over a Unix socket), which
// together tell it from a later session that was given the same pid.
struct Session {
  int pid = 0;
  int port = -1;
};

Session SessionOf(PGconn* pg) {
  Session s{.pid = PQbackendPID(pg)};
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(PQsocket(pg), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    if (a.ss_family == AF_INET) s.port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) s.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  }
  return s;
}

int64_t ChangedRows(PGresult* r) {
  const char* tuples = PQcmdTuples(r);
  int64_t n = 0;
  if (tuples != nullptr && *tuples != '\0') std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

Rows ToRows(PGresult* r) {
  const int ncols = PQnfields(r);
  const int nrows = PQntuples(r);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Oid> types;
  names->reserve(static_cast<size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    names->emplace_back(PQfname(r, c));
    types.push_back(PQftype(r, c));
  }
  std::shared_ptr<const std::vector<std::string>> shared = std::move(names);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(nrows));
  for (int i = 0; i < nrows; ++i) {
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r, i, c)) values.emplace_back(std::monostate{});
      else values.push_back(ConvertText(types[static_cast<size_t>(c)], PQgetvalue(r, i, c), PQgetlength(r, i, c)));
    }
    rows.emplace_back(std::move(values), shared);
  }
  return Rows(std::move(shared), std::move(rows));
}

// Queries sent one after the other without waiting (libpq's pipeline mode),
// their answers read after one sync point: one round trip for all of them.
// After a failure the server skips the rest up to the sync point, which
// answer "aborted". Statements are prepared on first use as RunOn does, the
// preparation going out in the same round trip.
class Pipeline {
 public:
  Pipeline(PGconn* pg, StatementCache* cache) : pg_(pg), cache_(cache) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    if (entered_ && PQpipelineStatus(pg_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(pg_);
  }

  // Queues one query; the arguments are copied out at once. Its answer is
  // Finish's at the index this returns.
  Result<size_t> Add(std::string_view sql, std::span<const Arg> args = {}) {
    if (!entered_) {
      if (PQenterPipelineMode(pg_) != 1) return LostConnection(pg_).Wrap("dbx: pipeline");
      entered_ = true;
    }
    Params p(args.size());
    if (auto st = FillParams(args, p); !st) return st.error();
    const std::string text(sql);
    Sent sent;
    const std::string* name = nullptr;
    if (cache_ != nullptr && StatementCache::Worth(sql)) {
      sent.key = StatementCache::Key(sql, p.types);
      name = cache_->Find(sent.key);
      if (name == nullptr && (name = cache_->Add(sent.key)) != nullptr) {
        if (PQsendPrepare(pg_, name->c_str(), text.c_str(), p.size(), p.types.data()) != 1) {
          cache_->Forget(sent.key);
          return LostConnection(pg_).Wrap("dbx: pipeline");
        }
        sent.prepared_here = true;
      }
    }
    const int ok = name != nullptr
                       ? PQsendQueryPrepared(pg_, name->c_str(), p.size(), p.values.data(), p.lengths.data(),
                                             p.formats.data(), 0)
                       : PQsendQueryParams(pg_, text.c_str(), p.size(), p.types.data(), p.values.data(),
                                           p.lengths.data(), p.formats.data(), 0);
    if (ok != 1) {
      if (sent.prepared_here) cache_->Forget(sent.key);
      return LostConnection(pg_).Wrap("dbx: pipeline");
    }
    if (name == nullptr) sent.key.clear();
    sent_.push_back(std::move(sent));
    return sent_.size() - 1;
  }

  // Sends the sync point, reads every answer (each followed by a null, then
  // the sync point's) and leaves pipeline mode. One answer per query in
  // order, a failed preparation standing for its query's answer; an error
  // when the connection broke.
  Result<std::vector<ResultPtr>> Finish() {
    std::vector<ResultPtr> answers;
    if (!entered_) return answers;
    if (PQpipelineSync(pg_) != 1) return Broken(LostConnection(pg_).Wrap("dbx: pipeline"));
    size_t expected = 0;
    for (const Sent& s : sent_) expected += s.prepared_here ? 2 : 1;
    std::vector<ResultPtr> raw;
    raw.reserve(expected);
    size_t nulls = 0;
    for (;;) {
      ResultPtr r(PQgetResult(pg_));
      if (r == nullptr) {
        if (PQstatus(pg_) != CONNECTION_OK || ++nulls > expected) {
          return Broken(LostConnection(pg_).Wrap("dbx: pipeline"));
        }
        continue;
      }
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
      if (PQstatus(pg_) != CONNECTION_OK) {
        Status st = Check(pg_, r.get());
        return Broken((st ? LostConnection(pg_) : st.error()).Wrap("dbx: pipeline"));
      }
      raw.push_back(std::move(r));
    }
    if (raw.size() != expected || PQexitPipelineMode(pg_) != 1) {
      return Broken(LostConnection(pg_).Wrap("dbx: pipeline"));
    }
    entered_ = false;
    answers.reserve(sent_.size());
    size_t at = 0;
    for (const Sent& s : sent_) {
      if (s.prepared_here) {
        ResultPtr prep = std::move(raw[at++]);
        if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
          cache_->Forget(s.key);
          ++at;  // the query itself, aborted
          answers.push_back(std::move(prep));
          continue;
        }
      }
      ResultPtr r = std::move(raw[at++]);
      if (!s.key.empty() && StalePlan(r.get())) cache_->Forget(s.key);
      answers.push_back(std::move(r));
    }
    return answers;
  }

 private:
  struct Sent {
    std::string key;  // the cache's key when the query ran prepared
    bool prepared_here = false;  // its preparation went out in this pipeline
  };
  // The answers are lost with the connection: statements this pipeline was
  // to prepare are not known to exist.
  Error Broken(Error e) {
    for (const Sent& s : sent_) {
      if (s.prepared_here) cache_->Forget(s.key);
    }
    return e;
  }

  PGconn* pg_;
  StatementCache* cache_;
  bool entered_ = false;
  std::vector<Sent> sent_;
};

// The first answer that failed, with its index; aborted ones only follow one.
std::optional<std::pair<size_t, Error>> FirstFailure(PGconn* pg, const std::vector<ResultPtr>& answers,
                                                     size_t from = 0) {
  for (size_t i = from; i < answers.size(); ++i) {
    if (PQresultStatus(answers[i].get()) == PGRES_PIPELINE_ABORTED) continue;
    if (Status st = Check(pg, answers[i].get()); !st) return std::pair{i, st.error()};
  }
  return std::nullopt;
}

// The statements of a transaction or a schema lock, all on one checked-out
// connection. A transaction's BEGIN waits for its first statement and goes
// out with it, in one round trip.
class PinnedConn final : public Tx {
 public:
  PinnedConn(PGconn* pg, StatementCache* cache, bool begin = false) : pg_(pg), cache_(cache), begin_(begin) {}
  dbx::Dialect Dialect() const override { return Dialect::kPostgres; }
  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args) override {
    auto res = Run(sql, args);
    if (!res) return res.error();
    return ChangedRows(res->get());
  }
  Result<Rows> Query(std::string_view sql, std::span<const Arg> args) override {
    auto res = Run(sql, args);
    if (!res) return res.error();
    return ToRows(res->get());
  }
  Status ExecScript(std::string_view script) override {
    if (auto st = CheckNotEnded(); !st) return st;
    if (begin_) {
      if (auto st = ScriptOn(pg_, "BEGIN"); !st) return st.error().Wrap("dbx: begin");
      begin_ = false;
    }
    return ScriptOn(pg_, script);
  }
  Status Lock(int64_t key) override {
    const Arg k(key);
    auto res = Run("SELECT pg_advisory_xact_lock($1)", std::span<const Arg>(&k, 1));
    if (!res) return res.error().Wrap("dbx: lock");
    return Ok();
  }
  Result<EachOutcome> ExecEach(std::span<const Statement> statements, EachThen then) override;
  Result<std::optional<Row>> LockAndQueryRow(int64_t key, std::string_view sql, std::span<const Arg> args) override;
  Result<Status> InSavepoint(const std::function<Status(Executor&)>& fn) override;

  // BEGIN is still to be sent: nothing of the transaction reached the server.
  bool begin_pending() const { return begin_; }
  // A COMMIT went out with statements (see ExecEach): whatever became of it,
  // the transaction must not run again.
  bool commit_sent() const { return commit_sent_; }
  bool committed() const { return committed_; }

 private:
  Status CheckNotEnded() const {
    if (commit_sent_) return Error("dbx: the transaction has ended: no statement may follow its commit");
    return Ok();
  }
  // Queues BEGIN when it is still to be sent; its index in the pipeline.
  Result<std::optional<size_t>> AddBegin(Pipeline& p) {
    if (!begin_) return std::optional<size_t>();
    auto at = p.Add("BEGIN");
    if (!at) return at.error();
    begin_ = false;
    return std::optional<size_t>(*at);
  }
  // One statement, with BEGIN before it in the same round trip when that is
  // still to be sent.
  Result<ResultPtr> Run(std::string_view sql, std::span<const Arg> args) {
    if (auto st = CheckNotEnded(); !st) return st.error();
    if (!begin_) return RunOn(pg_, cache_, sql, args);
    Params check(args.size());
    if (auto st = FillParams(args, check); !st) return st.error();
    Pipeline p(pg_, cache_);
    auto begin = AddBegin(p);
    if (!begin) return begin.error();
    auto at = p.Add(sql, args);
    if (!at) return at.error();
    auto answers = p.Finish();
    if (!answers) return answers.error();
    if (Status st = Check(pg_, (*answers)[**begin].get()); !st) return st.error().Wrap("dbx: begin");
    if (Status st = Check(pg_, (*answers)[*at].get()); !st) return st.error();
    return std::move((*answers)[*at]);
  }

  PGconn* pg_;
  StatementCache* cache_;
  bool begin_;
  bool commit_sent_ = false;
  bool committed_ = false;
};

// Each statement goes out as SAVEPOINT, the statement, RELEASE, all of them
// (after BEGIN when that is still to be sent, and before COMMIT when asked)
// before the first answer is read; the server runs them in order. After a
// failure the transaction stays failed until the savepoint of the statement
// that failed is rolled back, and the COMMIT is skipped.
Result<EachOutcome> PinnedConn::ExecEach(std::span<const Statement> statements, EachThen then) {
  EachOutcome out;
  if (auto st = CheckNotEnded(); !st) return st.error();
  if (statements.empty() && then != EachThen::kCommit) return out;
  static constexpr std::string_view kSavepoint = "SAVEPOINT kovrin_each";
  static constexpr std::string_view kRelease = "RELEASE SAVEPOINT kovrin_each";
  Pipeline p(pg_, cache_);
  auto begin = AddBegin(p);
  if (!begin) return begin.error();
  const size_t first = *begin ? 1 : 0;  // the first savepoint's answer
  size_t sent = 0;
  std::optional<Error> unsent;  // why statement `sent` was not sent: its arguments were refused here
  for (const Statement& stmt : statements) {
    Params check(stmt.args.size());
    if (auto st = FillParams(stmt.args, check); !st) {
      unsent = st.error();
      break;
    }
    for (auto [sql, args] : {std::pair{kSavepoint, std::span<const Arg>()}, std::pair{stmt.sql, stmt.args},
                             std::pair{kRelease, std::span<const Arg>()}}) {
      if (auto at = p.Add(sql, args); !at) return at.error().Wrap("dbx: pipeline");
    }
    ++sent;
  }
  std::optional<size_t> commit;
  if (then == EachThen::kCommit && !unsent) {
    auto at = p.Add("COMMIT");
    if (!at) return at.error().Wrap("dbx: pipeline");
    commit = *at;
    commit_sent_ = true;
  }
  auto answers = p.Finish();
  if (!answers) return answers.error();
  if (*begin) {
    if (Status st = Check(pg_, (*answers)[**begin].get()); !st) return st.error().Wrap("dbx: begin");
  }
  const size_t statements_end = first + 3 * sent;
  auto failed = FirstFailure(pg_, *answers, first);
  if (failed && failed->first >= statements_end) {
    // Every statement ran through and the COMMIT failed: the transaction is
    // over, rolled back by the server.
    return failed->second.Wrap("dbx: commit");
  }
  if (!failed) {
    out.done = sent;
    out.failed = std::move(unsent);
    out.committed = commit.has_value();
    committed_ = out.committed;
    return out;
  }
  // A statement failed, so the COMMIT was skipped and the transaction goes
  // on. The savepoint of the statement that failed (or of its release) still
  // stands; one that could not be taken leaves nothing to return to.
  commit_sent_ = false;
  if (auto st = ScriptOn(pg_, "ROLLBACK TO SAVEPOINT kovrin_each; RELEASE SAVEPOINT kovrin_each"); !st) {
    return st.error().Wrap("dbx: savepoint");
  }
  out.done = (failed->first - first) / 3;
  out.failed = std::move(failed->second);
  return out;
}

// SAVEPOINT goes out with BEGIN when that is still to be sent. A statement
// that failed inside leaves the transaction failed until the savepoint is
// rolled back, which the release after success would refuse.
Result<Status> PinnedConn::InSavepoint(const std::function<Status(Executor&)>& fn) {
  if (auto st = CheckNotEnded(); !st) return st.error();
  static constexpr std::string_view kSavepoint = "SAVEPOINT kovrin_unit";
  if (auto st = ScriptOn(pg_, begin_ ? StrCat("BEGIN; ", kSavepoint) : std::string(kSavepoint)); !st) {
    return st.error().Wrap("dbx: savepoint");
  }
  begin_ = false;
  Status inner = fn(*this);
  if (commit_sent_) return Error("dbx: savepoint: the transaction was committed inside its savepoint");
  if (Lost(pg_)) {
    if (!inner && KindOf(inner.error()) == ErrorKind::kConnection) return inner.error().Wrap("dbx: savepoint");
    return LostConnection(pg_).Wrap("dbx: savepoint");
  }
  const PGTransactionStatusType state = PQtransactionStatus(pg_);
  if (inner && state == PQTRANS_INTRANS) {
    if (auto st = ScriptOn(pg_, "RELEASE SAVEPOINT kovrin_unit"); !st) return st.error().Wrap("dbx: savepoint");
    return Status(Ok());
  }
  if (inner) inner = Error("dbx: savepoint: a statement failed inside");
  if (auto st = ScriptOn(pg_, "ROLLBACK TO SAVEPOINT kovrin_unit; RELEASE SAVEPOINT kovrin_unit"); !st) {
    return st.error().Wrap("dbx: savepoint");
  }
  return inner;
}

// The lock and the query go out together (after BEGIN when that is still to
// be sent); the query's snapshot is taken once the lock is granted, as the
// server runs them one after the other.
Result<std::optional<Row>> PinnedConn::LockAndQueryRow(int64_t key, std::string_view sql,
                                                       std::span<const Arg> args) {
  if (auto st = CheckNotEnded(); !st) return st.error();
  Params check(args.size());
  if (auto st = FillParams(args, check); !st) return st.error();
  Pipeline p(pg_, cache_);
  auto begin = AddBegin(p);
  if (!begin) return begin.error();
  const Arg k(key);
  auto lock = p.Add("SELECT pg_advisory_xact_lock($1)", std::span<const Arg>(&k, 1));
  if (!lock) return lock.error().Wrap("dbx: pipeline");
  auto query = p.Add(sql, args);
  if (!query) return query.error().Wrap("dbx: pipeline");
  auto answers = p.Finish();
  if (!answers) return answers.error();
  if (*begin) {
    if (Status st = Check(pg_, (*answers)[**begin].get()); !st) return st.error().Wrap("dbx: begin");
  }
  if (Status st = Check(pg_, (*answers)[*lock].get()); !st) return st.error().Wrap("dbx: lock");
  if (Status st = Check(pg_, (*answers)[*query].get()); !st) return st.error();
  Rows rows = ToRows((*answers)[*query].get());
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.rows().front()));
}

// The key of the schema lock, the same in every process that shares a
// database (advisory locks are per database).
constexpr int64_t kSchemaLockKey = 0x6b76726e53434831;  // "kvrnSCH1"

class PostgresDB final : public DB {
 public:
  PostgresDB(std::string conninfo, const PoolOptions& opts) : conninfo_(std::move(conninfo)), opts_(opts) {
    if (opts_.MaxOpenConns <= 0) opts_.MaxOpenConns = PoolOptions{}.MaxOpenConns;
    if (opts_.MaxIdleConns < 0) opts_.MaxIdleConns = 0;
    if (opts_.MaxIdleConns > opts_.MaxOpenConns) opts_.MaxIdleConns = opts_.MaxOpenConns;
    if (opts_.AcquireTimeout <= Duration()) opts_.AcquireTimeout = PoolOptions{}.AcquireTimeout;
  }
  ~PostgresDB() override { (void)Close(); }

  dbx::Dialect Dialect() const override { return Dialect::kPostgres; }

  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args) override {
    auto res = RunAlone(sql, args);
    if (!res) return res.error();
    return ChangedRows(res->get());
  }

  Result<Rows> Query(std::string_view sql, std::span<const Arg> args) override {
    auto res = RunAlone(sql, args);
    if (!res) return res.error();
    return ToRows(res->get());
  }

  Status ExecScript(std::string_view script) override {
    Session session;
    Status st = Ok();
    {
      auto lease = Acquire();
      if (!lease) return lease.error();
      session = lease->session();
      st = ScriptOn(lease->pg(), script);
    }
    if (!st) return EndLost(st.error(), session);
    return st;
  }

  Status WithTx(const std::function<Status(Tx&)>& fn) override {
    for (int attempt = 1;; ++attempt) {
      bool unapplied = false;
      Session session;
      Status st = TxOnce(fn, unapplied, session);
      if (!st && InDoubt(st.error())) return EndLost(st.error(), session);
      if (st || !unapplied || attempt == kAttempts) return st;
    }
  }

  Status WithSchemaLock(const std::function<Status(Executor&)>& fn) override {
    auto lease = Acquire();
    if (!lease) return lease.error();
    PGconn* pg = lease->pg();
    const Arg key(kSchemaLockKey);
    const std::span<const Arg> args(&key, 1);
    if (auto r = RunOn(pg, nullptr, "SELECT pg_advisory_lock($1)", args); !r) {
      return r.error().Wrap("dbx: schema lock");
    }
    // Schema changes may alter what the connection's prepared statements
    // read: none is used under the lock.
    PinnedConn conn(pg, nullptr);
    Status st = fn(conn);
    if (PQtransactionStatus(pg) != PQTRANS_IDLE) (void)ScriptOn(pg, "ROLLBACK");
    auto unlocked = RunOn(pg, nullptr, "SELECT pg_advisory_unlock($1)", args);
    // A session lock lives as long as its connection: one that cannot be
    // released for certain must not go back to the pool.
    bool released = false;
    if (unlocked) {
      const Rows rows = ToRows(unlocked->get());
      released = rows.size() == 1 && rows[0].Get(0, released) && released;
    }
    if (!released) lease->Discard();
    return st;
  }

  Status Ping() override {
    auto lease = Acquire();
    if (!lease) return lease.error();
    return ScriptOn(lease->pg(), "");
  }

  Status Close() override {
    std::vector<Conn> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    for (Conn& c : idle) PQfinish(c.pg);
    return Ok();
  }

 private:
  struct Conn {
    PGconn* pg = nullptr;
    SteadyClock::time_point born;
    std::shared_ptr<StatementCache> cache;  // the statements prepared on it
    Session session;  // taken when it was opened: a lost socket no longer tells
  };
  // A checked-out connection, given back (or closed) when the lease ends.
  class Lease {
   public:
    Lease(PostgresDB& db, Conn c, bool fresh = false) : db_(&db), c_(c), fresh_(fresh) {}
    Lease(Lease&& o) noexcept : db_(std::exchange(o.db_, nullptr)), c_(o.c_), fresh_(o.fresh_), discard_(o.discard_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (db_ != nullptr) db_->Release(c_, discard_);
    }
    PGconn* pg() const { return c_.pg; }
    StatementCache* cache() const { return c_.cache.get(); }
    const Session& session() const { return c_.session; }
    // Closes the connection instead of keeping it for reuse.
    void Discard() { discard_ = true; }
    // Opened for this lease rather than taken from the idle ones.
    bool fresh() const { return fresh_; }

   private:
    PostgresDB* db_;
    Conn c_;
    bool fresh_ = false;
    bool discard_ = false;
  };

  // One run of a transaction. Sets `unapplied` when it failed in a way that
  // leaves nothing of it in the database: no connection could be had, or the
  // connection ended before COMMIT was sent. A failed COMMIT is never
  // unapplied: the server may have committed before the answer was lost.
  Status TxOnce(const std::function<Status(Tx&)>& fn, bool& unapplied, Session& session) {
    auto lease = Acquire();
    if (!lease) {
      unapplied = KindOf(lease.error()) == ErrorKind::kConnection;
      return lease.error();
    }
    session = lease->session();
    PGconn* pg = lease->pg();
    // BEGIN goes out with the first statement of `fn`.
    PinnedConn tx(pg, lease->cache(), /*begin=*/true);
    Status st = fn(tx);
    if (tx.commit_sent()) {
      // The COMMIT went out with the last statements: committed, failed, or
      // lost with the connection, it is never sent again. A connection still
      // inside a transaction is closed by the release.
      if (!tx.committed() && st) st = Error("dbx: commit: the transaction did not commit");
      return st;
    }
    if (tx.begin_pending()) {
      // Nothing reached the server.
      unapplied = !st && KindOf(st.error()) == ErrorKind::kConnection;
      if (!st) st = NotApplied(st.error());
      return st;
    }
    if (Lost(pg)) {
      // The release closes the connection, still inside the transaction.
      unapplied = true;
      if (st) {
        st = DatabaseError("dbx: commit: connection lost before COMMIT", ErrorKind::kConnection, "08006");
      } else {
        st = NotApplied(st.error());
      }
      return st;
    }
    if (st && PQtransactionStatus(pg) == PQTRANS_INERROR) {
      st = Error::Of(base::ErrorKind::kInternal, "dbx: commit: transaction aborted by a failed statement");
    }
    if (st) {
      // COMMIT ends the transaction whether it succeeds or not; one whose
      // answer was lost is in doubt.
      if (auto c = ScriptOn(pg, "COMMIT"); !c) st = c.error().Wrap("dbx: commit");
    } else {
      st = NotApplied(st.error());
      if (PQstatus(pg) == CONNECTION_OK) (void)ScriptOn(pg, "ROLLBACK");
    }
    // A connection still inside a transaction is closed by the release.
    return st;
  }

  // One statement on a connection of its own, which is given back (or
  // closed, when it broke) before a lost answer is looked into.
  Result<ResultPtr> RunAlone(std::string_view sql, std::span<const Arg> args) {
    Session session;
    Result<ResultPtr> res = Error("dbx: not run");
    {
      auto lease = Acquire();
      if (!lease) return lease.error();
      session = lease->session();
      res = RunOn(lease->pg(), lease->cache(), sql, args);
    }
    if (!res) return EndLost(res.error(), session);
    return res;
  }

  // An answer lost on the way leaves the server session behind it running
  // what it was sent for a while: the statement may still be unread in its
  // socket on a loaded server, or waiting for a lock, and commits once it
  // runs. Whoever settles the outcome reads it on another connection, which
  // tells only once that session has ended; so the in-doubt error is
  // returned only then. The session is given kEndLostGrace to end on its own
  // (it ends once it has read the closed connection, after what was sent)
  // and is then terminated: one the server never saw closed (a network cut)
  // or one waiting for a lock would not end soon. When its end cannot be
  // seen within kEndLostFor, the error says so. `lost`'s connection must be
  // closed already: the pool may hold only one.
  Error EndLost(const Error& lost, const Session& session) {
    if (!InDoubt(lost) || session.pid == 0) return lost;
    const auto start = SteadyClock::now();
    SteadyClock::duration pause = kEndLostFirstPause;
    for (;;) {
      if (Ended(session, /*terminate=*/SteadyClock::now() - start >= kEndLostGrace)) return lost;
      if (SteadyClock::now() + pause - start >= kEndLostFor) {
        return lost.Wrap("dbx: the lost session was not seen to end");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<SteadyClock::duration>(pause * 2, kEndLostMaxPause);
    }
  }

  // Whether `session` is gone from the server, after terminating it first
  // when asked to; false when the server could not be asked.
  bool Ended(const Session& session, bool terminate) {
    auto lease = Acquire();
    if (!lease) return false;
    const std::vector<Arg> args = {int64_t{session.pid}, int64_t{session.port}, kEndLostWaitMs};
    auto res = RunOn(lease->pg(), nullptr,
                     terminate ? "SELECT pg_terminate_backend(pid, CAST($3 AS BIGINT)) FROM pg_stat_activity "
                                 "WHERE pid = CAST($1 AS INTEGER) AND COALESCE(client_port, -1) = CAST($2 AS INTEGER)"
                               : "SELECT CAST($3 AS BIGINT) = 0 FROM pg_stat_activity "
                                 "WHERE pid = CAST($1 AS INTEGER) AND COALESCE(client_port, -1) = CAST($2 AS INTEGER)",
                     args);
    if (!res) return false;
    const Rows rows = ToRows(res->get());
    if (rows.empty()) return true;
    bool terminated = false;
    return terminate && rows.size() == 1 && rows[0].Get(0, terminated) && terminated;
  }

  // A usable connection: idle ones the server has closed or is closing (after
  // a restart, every one of them) are dropped on the way.
  Result<Lease> Acquire() {
    for (;;) {
      auto lease = AcquireAny();
      if (!lease || lease->fresh() || Usable(lease->pg())) return lease;
      lease->Discard();
    }
  }

  bool Expired(const Conn& c, SteadyClock::time_point now) const {
    return opts_.ConnMaxLifetime > Duration() && now - c.born >= opts_.ConnMaxLifetime.chrono();
  }

  // Takes an idle connection, opens a new one while fewer than MaxOpenConns
  // exist, or waits (bounded) for one to come back.
  Result<Lease> AcquireAny() {
    std::vector<Conn> stale;
    Result<Conn> out = Error::Of(base::ErrorKind::kInternal, "dbx: no connection");
    bool connect = false;
    bool probe = false;  // the one try while the server cannot be reached
    {
      std::unique_lock lock(mu_);
      const auto deadline = SteadyClock::now() + opts_.AcquireTimeout.chrono();
      while (true) {
        if (closed_) {
          out = ErrClosed();
          break;
        }
        const auto now = SteadyClock::now();
        while (!idle_.empty()) {
          Conn c = idle_.back();
          idle_.pop_back();
          if (Expired(c, now)) {
            stale.push_back(c);
            --open_;
            continue;
          }
          out = c;
          break;
        }
        if (out) break;
        if (open_ < opts_.MaxOpenConns) {
          // While the server cannot be reached, one caller at a time tries
          // again, after a pause that doubles; the others are answered at
          // once with the last failure.
          if (down_ && (dialing_ || now < retry_at_)) {
            out = down_error_;
            break;
          }
          ++open_;
          connect = true;
          probe = dialing_ = down_;
          break;
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= opts_.MaxOpenConns) {
          out = Error::Of(base::ErrorKind::kInternal,
                          StrCat("dbx: no database connection free after ", opts_.AcquireTimeout.String()));
          break;
        }
      }
    }
    if (!stale.empty()) cv_.notify_all();
    for (Conn& c : stale) PQfinish(c.pg);
    if (!connect) {
      if (!out) return out.error();
      return Lease(*this, *out);
    }

    PGconn* pg = PQconnectdb(conninfo_.c_str());
    if (pg == nullptr || PQstatus(pg) != CONNECTION_OK) {
      Error e = DatabaseError(StrCat("connect: ", TrimMessage(pg != nullptr ? PQerrorMessage(pg) : nullptr)),
                              ErrorKind::kConnection, "08001");
      PQfinish(pg);
      {
        std::lock_guard lock(mu_);
        --open_;
        // The first failure since connections were made, or the one try
        // while down, sets the pause; the other dials that were under way
        // when the server went leave it as it is.
        if (probe || !down_) {
          pause_ = probe ? std::min<SteadyClock::duration>(pause_ * 2, kRedialMaxPause) : kRedialFirstPause;
          retry_at_ = SteadyClock::now() + pause_;
          down_ = true;
          down_error_ = e;
        }
        if (probe) dialing_ = false;
      }
      cv_.notify_one();
      return e;
    }
    {
      std::lock_guard lock(mu_);
      down_ = false;
      if (probe) dialing_ = false;
    }
    PQsetClientEncoding(pg, "UTF8");
    // Notices ("relation already exists, skipping") would go to stderr
    // around the structured log.
    PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
    return Lease(*this, Conn{pg, SteadyClock::now(), std::make_shared<StatementCache>(), SessionOf(pg)},
                 /*fresh=*/true);
  }

  // A connection that broke, was left inside a transaction, outlived its
  // lifetime, is not wanted as idle or was discarded is closed rather than
  // handed out again.
  void Release(Conn c, bool discard) {
    const bool healthy = !discard && PQstatus(c.pg) == CONNECTION_OK && PQtransactionStatus(c.pg) == PQTRANS_IDLE;
    {
      std::lock_guard lock(mu_);
      if (healthy && !closed_ && !Expired(c, SteadyClock::now()) &&
          static_cast<int>(idle_.size()) < opts_.MaxIdleConns) {
        idle_.push_back(c);
        c.pg = nullptr;
      } else {
        --open_;
      }
    }
    cv_.notify_one();
    if (c.pg != nullptr) PQfinish(c.pg);
  }

  std::string conninfo_;  // may hold a password: never logged or put into an error
  PoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection is returned or forgotten
  std::vector<Conn> idle_;  // guarded by mu_
  int open_ = 0;  // guarded by mu_: idle, in use or being opened
  bool closed_ = false;  // guarded by mu_
  // Guarded by mu_: the last connection could not be made (`down_error_`);
  // the next try is not before `retry_at_`, `pause_` after the failure, and
  // `dialing_` while it runs.
  bool down_ = false;
  bool dialing_ = false;
  Error down_error_ = Error("dbx: no connection");
  SteadyClock::time_point retry_at_;
  SteadyClock::duration pause_{};
};

}  // namespace

}  // namespace kovrin::dbx::internal

namespace kovrin::dbx {

void SetSendHookForTesting(SendHookFn hook) {
  using namespace internal;  // NOLINT: the hook's state
  std::lock_guard lock(send_hook_mu);
  send_hook = hook ? std::make_shared<const SendHookFn>(std::move(hook)) : nullptr;
  send_hook_set.store(send_hook != nullptr);
}

Result<std::string> PostgresConnText(std::string_view conninfo) {
  const std::string text(conninfo);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    // libpq's message may quote part of the text, which can hold a password.
    return Error::Of(base::ErrorKind::kInvalid, "dbx: malformed PostgreSQL connection text");
  }
  bool several = false;
  std::string target;
  std::string rebuilt;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword, val = o->val;
    if ((key == "host" || key == "hostaddr") && val.find(',') != std::string_view::npos) several = true;
    if (key == "target_session_attrs") target = val;
    if (!rebuilt.empty()) rebuilt += ' ';
    rebuilt += StrCat(key, "=", QuoteConnValue(val));
  }
  PQconninfoFree(opts);
  if (!several) return text;
  if (target.empty()) return StrCat(rebuilt, " target_session_attrs=read-write");
  if (target == "read-write" || target == "primary") return text;
  return Error::Of(base::ErrorKind::kInvalid,
                   StrCat("dbx: target_session_attrs=", target,
                          " with several hosts may connect to a standby, which takes no writes: use read-write"));
}

}  // namespace kovrin::dbx

namespace kovrin::dbx::internal {

Result<std::unique_ptr<DB>> OpenPostgres(std::string_view conninfo, const PoolOptions& pool) {
  auto text = PostgresConnText(conninfo);
  if (!text) return text.error();
  return std::unique_ptr<DB>(std::make_unique<PostgresDB>(std::move(*text), pool));
}

}  // namespace kovrin::dbx::internal
