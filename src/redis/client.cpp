/*
 * Runs Redis commands over hiredis connections that are borrowed from a pool and given back after
 * use. Client calls obtain a connection through RunCommand or Pin; Pool::Get hands out an idle one
 * or dials, and Put keeps it only if it is unbroken and has no WATCH or MULTI open. Replies arrive
 * in the order commands were appended, so every appended command needs its own read. Blocking
 * calls have a separate idle list outside the PoolSize limit. The pool also records outages and
 * the server's run id, from which MemoryLostAt is derived.
 */
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "crypto/sha1.h"
#include "redis/connection.h"
#include "redis/subscriber.h"

namespace kovrin::redis {

using base::ToUpperASCII;

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("redis: client is closed", base::ErrorKind::kUnavailable);
  return e;
}

const Error& ErrTxFailed() {
  static const Error e = Error::Sentinel("redis: transaction failed", base::ErrorKind::kConflict);
  return e;
}

const Error& ErrPoolTimeout() {
  static const Error e = Error::Sentinel("redis: connection pool timeout", base::ErrorKind::kUnavailable);
  return e;
}

// The first word of the message: "NOSCRIPT No matching script" gives "NOSCRIPT". Without a space,
// find returns npos and the whole message is the prefix.
std::string_view ServerError::prefix() const {
  std::string_view m = message_;
  return m.substr(0, m.find(' '));
}

const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("redis: i/o timeout", base::ErrorKind::kUnavailable);
  return e;
}

namespace {

constexpr Duration kDefaultConnectTimeout = Duration::Seconds(5);
constexpr Duration kDefaultCommandTimeout = Duration::Seconds(3);
constexpr int kDefaultPoolSize = 10;

// Splits nanoseconds into seconds and microseconds: 1.5 s becomes tv_sec 1 and tv_usec 500000.
// Negative durations count as zero, and a remainder below one microsecond is cut off.
timeval ToTimeval(Duration d) {
  const int64_t ns = d.Nanoseconds() > 0 ? d.Nanoseconds() : 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / 1000000000);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1000000000) / 1000);
  return tv;
}

// The caller passes errno as saved right after the failing call, since later library calls may
// overwrite it. On a blocking socket EAGAIN means that the time-out set by SetTimeout ran out,
// which is why it maps to ErrTimeout.
Error WireError(const redisContext* c, int saved_errno) {
  if (c->err == REDIS_ERR_IO &&
      (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT)) {
    return ErrTimeout();
  }
  if (c->err == REDIS_ERR_EOF) return Error::Of(base::ErrorKind::kUnavailable, "redis: connection closed by server");
  return Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: ", c->errstr));
}

// Makes a deep copy, recursing into arrays, so the hiredis reply can be freed straight afterwards.
// Strings are built with their length and may contain zero bytes.
Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(Convert(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    // Nil replies end up here too, as do reply types without a case above.
    default:
      return Reply();
  }
}

// ASCII case-insensitive comparison with an upper-case command name.
bool NameIs(std::string_view arg, std::string_view upper) {
  if (arg.size() != upper.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Commands that would leave a pooled connection in a state the next user does
// not expect.
bool ChangesConnectionState(std::string_view name) {
  static constexpr std::string_view kNames[] = {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "SELECT",
                                                "AUTH",      "HELLO",      "QUIT",       "RESET",   "WATCH",
                                                "MULTI"};
  for (std::string_view n : kNames) {
    if (NameIs(name, n)) return true;
  }
  return false;
}

// The views point into the strings of `c`, which must stay alive and unchanged while they are
// used.
std::vector<std::string_view> Views(const Command& c) { return {c.begin(), c.end()}; }

// Sends all commands before reading any reply, which saves a round trip per command. A server
// error becomes an element of the result; only a failure of the connection ends the call early.
Result<std::vector<Reply>> PipelineOn(detail::Connection& conn, const std::vector<Command>& commands) {
  for (const Command& c : commands) {
    if (auto st = conn.Append(Views(c)); !st) return st.error();
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto r = conn.Read();
    if (!r) return r.error();
    replies.push_back(std::move(*r));
  }
  return replies;
}

Result<std::vector<Reply>> ExecOn(detail::Connection& conn, const std::vector<Command>& commands) {
  if (conn.in_multi) return Error::Of(base::ErrorKind::kInternal, "redis: EXEC inside an open MULTI");
  if (auto st = conn.Append({"MULTI"}); !st) return st.error();
  for (const Command& c : commands) {
    if (auto st = conn.Append(Views(c)); !st) return st.error();
  }
  if (auto st = conn.Append({"EXEC"}); !st) return st.error();
  // Every reply is read, even after a failure, so that the connection stays
  // in step with the server.
  std::vector<Reply> replies;
  replies.reserve(commands.size() + 2);
  // One reply for MULTI, one per queued command and one for EXEC. With two commands that is four:
  // index 0 is MULTI, 1 and 2 are the queue answers, 3 is EXEC.
  for (size_t i = 0; i < commands.size() + 2; ++i) {
    auto r = conn.Read();
    if (!r) return r.error();
    replies.push_back(std::move(*r));
  }
  // EXEC ends the transaction and drops the watches on the server, so both flags are cleared
  // before the replies are judged and the early returns below cannot leave them set.
  conn.watching = false;
  conn.in_multi = false;
  if (replies[0].IsError()) return ErrorFromReply(replies[0]);
  // A command refused while queueing makes EXEC fail as well. Looking at the queue answers first
  // reports the actual cause instead of the general abort.
  for (size_t i = 1; i <= commands.size(); ++i) {
    if (replies[i].IsError()) return ErrorFromReply(replies[i]);
  }
  Reply& exec = replies.back();
  // A nil answer means that a watched key changed and nothing was executed; the caller may start
  // again from its WATCH.
  if (exec.IsNil()) return ErrTxFailed();
  if (exec.IsError()) return ErrorFromReply(exec);
  if (!exec.IsArray()) {
    return Error::Of(base::ErrorKind::kInternal, StrCat("redis: unexpected reply to EXEC: ", DebugString(exec)));
  }
  // Redis does not roll back, so when one command fails here the other commands of the transaction
  // have still taken effect.
  for (const Reply& e : exec.elements()) {
    if (e.IsError()) return ErrorFromReply(e);
  }
  return std::move(exec.elements());
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Writing to a socket the server has closed raises SIGPIPE, which ends the process by default.
    // Only the default action is replaced, so a handler installed earlier by the program stays in
    // force.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// The "run_id:" line of an INFO answer, or "".
std::string_view RunID(std::string_view info) {
  constexpr std::string_view kKey = "run_id:";
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    // INFO lines end in "\r\n", so after splitting at '\n' the '\r' must go or it would become
    // part of the id. The result is a view into `info`.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKey)) return line.substr(kKey.size());
    at = end + 1;
  }
  return {};
}

// One command on a pooled connection of `kind`, waiting up to `wait` for the
// connection and `timeout` for the command. Connections of the command pool
// go back with the common time-out; blocking ones keep theirs, since every
// blocking call sets its own.
Result<Reply> RunCommand(detail::Pool& pool, detail::PoolKind kind, Duration wait, Duration timeout,
                         const std::vector<std::string_view>& views) {
  if (views.empty()) return Error::Of(base::ErrorKind::kInternal, "redis: empty command");
  if (ChangesConnectionState(views.front())) {
    return Error::Of(base::ErrorKind::kInternal,
                     StrCat("redis: ", ToUpperASCII(views.front()), " is not allowed on a pooled connection"));
  }
  auto conn = pool.Get(kind, wait);
  if (!conn) return conn.error();
  detail::Connection& c = **conn;
  Result<Reply> r = Reply();
  if (auto st = c.SetTimeout(timeout); !st) {
    r = st.error();
  } else {
    r = c.Command(views);
  }
  // A failure here breaks the connection, and Put closes it.
  if (kind == detail::PoolKind::kCommand) (void)c.SetTimeout(pool.options().CommandTimeout);
  // The connection goes back before the reply is examined: an error answer from the server leaves
  // it usable, and Put itself detects a broken one.
  pool.Put(std::move(*conn), kind);
  if (!r) return r.error();
  if (r->IsError()) return ErrorFromReply(*r);
  return r;
}

}  // namespace

// Attaches a ServerError as detail so that callers can recognise a server refusal with
// As<ServerError>, as Eval does for NOSCRIPT.
Error ErrorFromReply(const Reply& r) {
  return Error::WithDetail(r.str(), std::make_shared<ServerError>(r.str())).WithKind(base::ErrorKind::kInternal);
}

namespace detail {

// ---- Connection

Connection::Connection(redisContext* ctx, Duration timeout) : ctx_(ctx), timeout_(timeout) {}

Connection::~Connection() { redisFree(ctx_); }

// hiredis keeps err set after a failure and the context cannot be used again, so a broken
// connection can only be closed.
bool Connection::Broken() const { return ctx_->err != 0; }

int Connection::fd() const { return ctx_->fd; }

// Only formats the command into the hiredis output buffer; the bytes go out when Read asks for a
// reply. Lengths are passed along, so arguments may contain zero bytes and need no terminator.
Status Connection::Append(const std::vector<std::string_view>& args) {
  if (Broken()) return Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: ", ctx_->errstr));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    return WireError(ctx_, errno);
  }
  return Ok();
}

Result<Reply> Connection::Read() {
  if (Broken()) return Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: ", ctx_->errstr));
  void* raw = nullptr;
  // Cleared so that a value left by some earlier call is not mistaken for a time-out in WireError.
  errno = 0;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
    const int saved = errno;
    if (raw != nullptr) freeReplyObject(raw);
    if (!Broken()) return Error::Of(base::ErrorKind::kUnavailable, "redis: no reply");
    return WireError(ctx_, saved);
  }
  auto* reply = static_cast<redisReply*>(raw);
  Reply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

Result<Reply> Connection::Command(const std::vector<std::string_view>& args) {
  if (auto st = Append(args); !st) return st.error();
  return Read();
}

Status Connection::SetTimeout(Duration d) {
  // Saves the system calls in the common case of an unchanged value. timeout_ is updated only
  // after success, so it reflects what was last set on the socket.
  if (d == timeout_) return Ok();
  if (redisSetTimeout(ctx_, ToTimeval(d)) != REDIS_OK) return WireError(ctx_, errno);
  timeout_ = d;
  return Ok();
}

// An idle connection has no reply outstanding, so anything to read means that the server closed it
// or sent data that would be taken for the next command's reply. A failing poll returns -1 and
// also counts as unusable.
bool Connection::ReadableWhileIdle() const {
  pollfd p{};
  p.fd = ctx_->fd;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

// ---- Pool

Pool::Pool(Options options) : options_([&] {
    Options o = std::move(options);
    // Defaults are applied here once, so the other pool methods can rely on positive time-outs and
    // a positive size.
    if (o.ConnectTimeout <= Duration()) o.ConnectTimeout = kDefaultConnectTimeout;
    if (o.CommandTimeout <= Duration()) o.CommandTimeout = kDefaultCommandTimeout;
    if (o.PoolSize <= 0) o.PoolSize = kDefaultPoolSize;
    return o;
  }()) {
  // "host:port" and "[v6]:port"; a host alone ("host", "[v6]" or a bare
  // IPv6 address) takes the default port.
  const std::string_view addr = options_.Addr;
  port_ = 6379;
  if (auto hp = base::SplitHostPort(addr)) {
    host_ = std::move(hp->Host);
    const auto port = base::ParsePort(hp->Port);
    // Port 0 stands for one that could not be parsed; the check below then rejects the address, as
    // it does for an empty host.
    port_ = port ? *port : 0;
  } else {
    const std::string_view host = base::StripBrackets(addr);
    const bool bracketed = host.size() != addr.size();
    if (host.find_first_of("[]") == std::string_view::npos &&
        (bracketed || base::ParseIP(host) || host.find(':') == std::string_view::npos)) {
      host_ = std::string(host);
    }
  }
  if (host_.empty() || port_ == 0) {
    // The constructor only stores the error; each Dial returns it without touching the network.
    addr_error_ = Error::Of(base::ErrorKind::kInvalid, StrCat("redis: invalid address ", Quote(options_.Addr)));
  }
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Connection>> Pool::Dial() {
  if (addr_error_) return *addr_error_;
  redisContext* ctx = redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(options_.ConnectTimeout));
  if (ctx == nullptr) {
    return Error::Of(base::ErrorKind::kInternal, StrCat("redis: dial ", options_.Addr, ": out of memory"));
  }
  if (ctx->err != 0) {
    Error e = Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: dial ", options_.Addr, ": ", ctx->errstr));
    redisFree(ctx);
    return e;
  }
  // The zero duration stands for "nothing set yet". CommandTimeout is positive, so the SetTimeout
  // that follows cannot take its shortcut and does reach the socket.
  auto conn = std::make_unique<Connection>(ctx, Duration());
  if (auto st = conn->SetTimeout(options_.CommandTimeout); !st) return st.error();
  // Best effort: without keep-alive a vanished server is still noticed by the
  // read time-out of every command; only the subscriber relies on it.
  (void)redisEnableKeepAlive(ctx);
  // AUTH has to precede SELECT and everything else, since a server that demands a password refuses
  // other commands until then. An early return destroys `conn` and closes the socket.
  if (!options_.Password.empty()) {
    auto r = conn->Command({"AUTH", options_.Password});
    if (!r) return r.error().Wrap("redis: AUTH");
    // The server's refusal names no credential, so it can be shown.
    if (r->IsError()) return Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: AUTH failed: ", r->str()));
  }
  // New connections start in database 0, so SELECT is needed only for another one.
  if (options_.DB != 0) {
    const std::string db = std::to_string(options_.DB);
    auto r = conn->Command({"SELECT", db});
    if (!r) return r.error().Wrap(StrCat("redis: SELECT ", db));
    if (r->IsError()) return Error::Of(base::ErrorKind::kUnavailable, StrCat("redis: SELECT ", db, ": ", r->str()));
  }
  return conn;
}

Status Pool::CheckServer(Connection& conn) {
  // Whether the server is the one the earlier connections reached. A server
  // that answers no INFO (renamed away) leaves only the length of an outage
  // to judge by.
  auto info = conn.Command({"INFO", "server"});
  if (!info) return info.error();
  NoteServer(info->IsError() ? std::string_view() : RunID(info->str()));
  return Ok();
}

namespace {
int64_t WallNanos() { return base::Time::Now().UnixNano(); }
}  // namespace

void Pool::NoteOK() {
  std::lock_guard lock(watch_mu_);
  down_since_ = 0;
}

void Pool::NoteFailure() {
  std::lock_guard lock(watch_mu_);
  // Keeps the time of the first failure; later failures in the same outage must not move it
  // forward.
  if (down_since_ == 0) down_since_ = WallNanos();
}

// Decides whether the server's data must be presumed lost: either the run id differs from the last
// known one, or the outage exceeded CommandTimeout. With 3 s, an outage of 4 s counts even under
// the same id, one of 2 s does not. The recorded moment is the start of the outage if known, else
// now. An empty id never replaces a known one.
void Pool::NoteServer(std::string_view run_id) {
  const int64_t now = WallNanos();
  std::lock_guard lock(watch_mu_);
  const bool other_server = !run_id.empty() && !run_id_.empty() && run_id != run_id_;
  const bool long_outage = down_since_ != 0 && now - down_since_ > options_.CommandTimeout.Nanoseconds();
  if (other_server || long_outage) memory_lost_at_ = down_since_ != 0 ? down_since_ : now;
  if (!run_id.empty()) run_id_ = std::string(run_id);
  down_since_ = 0;
}

std::optional<Time> Pool::MemoryLostAt() const {
  std::lock_guard lock(watch_mu_);
  if (memory_lost_at_ == 0) return std::nullopt;
  return Time::FromUnixNano(memory_lost_at_);
}

// `wait` limits only the time spent waiting for a free slot; dialling and the INFO check have
// their own time-outs on top. Only command connections ever wait, because blocking ones are not
// counted in open_.
Result<std::unique_ptr<Connection>> Pool::Get(PoolKind kind, Duration wait) {
  std::vector<std::unique_ptr<Connection>> dead;  // closed after the lock is released
  std::unique_lock lock(mu_);
  auto& idle = kind == PoolKind::kCommand ? idle_ : idle_blocking_;
  const auto deadline = std::chrono::steady_clock::now() + wait.chrono();
  for (;;) {
    if (closed_) return ErrClosed();
    while (!idle.empty()) {
      std::unique_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (!c->ReadableWhileIdle()) return c;
      if (kind == PoolKind::kCommand) --open_;
      dead.push_back(std::move(c));
      // Called with mu_ held, so watch_mu_ nests inside mu_. The Note methods must therefore never
      // take mu_.
      NoteFailure();
    }
    if (kind == PoolKind::kBlocking || open_ < options_.PoolSize) {
      // The slot is reserved before the lock is dropped, so concurrent callers cannot exceed
      // PoolSize while this one is busy on the network.
      if (kind == PoolKind::kCommand) ++open_;
      lock.unlock();
      auto conn = Dial();
      // A command connection serves nothing before its server was checked.
      if (conn && kind == PoolKind::kCommand) {
        if (auto st = CheckServer(**conn); !st) conn = st.error();
      }
      if (!conn) NoteFailure();
      if (!conn && kind == PoolKind::kCommand) {
        // Gives the reserved slot back and wakes one waiter, which may then try to dial itself.
        lock.lock();
        --open_;
        free_.notify_one();
      }
      return conn;
    }
    if (free_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (closed_) return ErrClosed();
      // Reaching the deadline is an error only if there is still nothing to take; otherwise the
      // loop goes round once more and uses what became available.
      if (idle.empty() && open_ >= options_.PoolSize) return ErrPoolTimeout();
    }
  }
}

void Pool::Put(std::unique_ptr<Connection> conn, PoolKind kind) {
  if (conn == nullptr) return;
  std::unique_ptr<Connection> drop;
  std::lock_guard lock(mu_);
  // A connection with WATCH or MULTI still open would affect the next user's commands, so it is
  // closed instead of reused. After Close, returned connections are closed here too.
  const bool reusable = !conn->Broken() && !conn->watching && !conn->in_multi && !closed_;
  if (conn->Broken()) {
    NoteFailure();
  } else {
    NoteOK();
  }
  if (kind == PoolKind::kCommand) {
    if (reusable) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      drop = std::move(conn);
    }
    // Wakes a waiter in both cases: there is now either an idle connection or a free slot.
    free_.notify_one();
  } else if (reusable && idle_blocking_.size() < static_cast<size_t>(options_.PoolSize)) {
    idle_blocking_.push_back(std::move(conn));
  } else {
    drop = std::move(conn);
  }
  // `drop` closes its socket after the lock_guard has gone (reverse order).
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle, idle_blocking;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The idle connections move into locals declared outside the locked block, so their sockets
    // close after mu_ is released. Borrowed connections stay in open_ until Put.
    idle.swap(idle_);
    idle_blocking.swap(idle_blocking_);
    open_ -= static_cast<int>(idle.size());
    free_.notify_all();
  }
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace detail

// ---- Script

Script::Script(std::string source) : source_(std::move(source)) {
  sha1_ = base::HexEncode(crypto::Sha1(base::AsBytes(source_)));
}

// Deletes KEYS[1] only while it still holds ARGV[1], returning 1 if deleted and 0 otherwise. Redis
// runs a script without interleaving other commands, so the value cannot change between GET and
// DEL.
const Script& DeleteIfValueScript() {
  static const Script s(R"(if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0)");
  return s;
}

// ---- Conn

Conn::Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Moving leaves the source with a null conn_, so its destructor's Release does nothing and the
// connection is returned once.
Conn::Conn(Conn&&) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (conn_ == nullptr) return;
  if (!conn_->Broken() && (conn_->in_multi || conn_->watching)) {
    // DISCARD also drops the watches, so one command is enough in either state. If it fails, the
    // flags stay set and Put closes the connection.
    auto r = conn_->Command({conn_->in_multi ? "DISCARD" : "UNWATCH"});
    if (r && !r->IsError()) {
      conn_->in_multi = false;
      conn_->watching = false;
    }
  }
  pool_->Put(std::move(conn_), detail::PoolKind::kCommand);
}

Result<Reply> Conn::Do(Args args) {
  if (conn_ == nullptr) return ErrClosed();
  const auto& views = args.views();
  if (views.empty()) return Error::Of(base::ErrorKind::kInternal, "redis: empty command");
  const std::string_view name = views.front();
  if (ChangesConnectionState(name) && !NameIs(name, "WATCH") && !NameIs(name, "MULTI")) {
    return Error::Of(base::ErrorKind::kInternal,
                     StrCat("redis: ", ToUpperASCII(name), " is not allowed on a pooled connection"));
  }
  auto r = conn_->Command(views);
  if (!r) return r.error();
  if (NameIs(name, "EXEC") || NameIs(name, "DISCARD")) {
    conn_->in_multi = false;
    conn_->watching = false;
  } else if (!r->IsError()) {
    // A refused WATCH, UNWATCH or MULTI changes nothing on the server, so the flags follow only
    // successful replies.
    if (NameIs(name, "WATCH")) conn_->watching = true;
    if (NameIs(name, "UNWATCH")) conn_->watching = false;
    if (NameIs(name, "MULTI")) conn_->in_multi = true;
  }
  if (r->IsError()) return ErrorFromReply(*r);
  return r;
}

// Server errors are returned as elements of the vector, not as the error of the call, so callers
// must inspect each reply.
Result<std::vector<Reply>> Conn::Pipeline(const std::vector<Command>& commands) {
  if (conn_ == nullptr) return ErrClosed();
  for (const Command& c : commands) {
    if (c.empty()) return Error::Of(base::ErrorKind::kInternal, "redis: empty command");
    // WATCH through a pipeline must still be undone when the Conn goes.
    if (NameIs(c.front(), "WATCH")) conn_->watching = true;
    if (NameIs(c.front(), "MULTI") || NameIs(c.front(), "EXEC") || NameIs(c.front(), "DISCARD")) {
      return Error::Of(base::ErrorKind::kInternal, "redis: use Exec for transactions");
    }
  }
  return PipelineOn(*conn_, commands);
}

Result<std::vector<Reply>> Conn::Exec(const std::vector<Command>& commands) {
  if (conn_ == nullptr) return ErrClosed();
  return ExecOn(*conn_, commands);
}

// ---- Client

Client::Client(Options options) : pool_(std::make_shared<detail::Pool>(std::move(options))) {
  IgnoreSigpipeOnce();
}

Client::~Client() { Close(); }

void Client::Close() { pool_->Close(); }

const std::string& Client::addr() const { return pool_->options().Addr; }

std::optional<Time> Client::MemoryLostAt() const { return pool_->MemoryLostAt(); }

Status Client::Ping() {
  auto r = Do({"PING"});
  if (!r) return r.error();
  if (!r->IsStatus() || r->str() != "PONG") {
    return Error::Of(base::ErrorKind::kInternal, StrCat("redis: unexpected reply to PING: ", DebugString(*r)));
  }
  return Ok();
}

Result<Reply> Client::Do(Args args) {
  const Duration timeout = pool_->options().CommandTimeout;
  return RunCommand(*pool_, detail::PoolKind::kCommand, timeout, timeout, args.views());
}

Result<Reply> Client::Do(Args args, Duration timeout) {
  // RunCommand applies this value twice, once to waiting for a connection and once to the command
  // itself.
  if (timeout <= Duration()) return Error::Of(base::ErrorKind::kInternal, "redis: a time-out must be positive");
  return RunCommand(*pool_, detail::PoolKind::kCommand, timeout, timeout, args.views());
}

Result<std::vector<Reply>> Client::Pipeline(const std::vector<Command>& commands) {
  auto conn = Pin();
  if (!conn) return conn.error();
  return conn->Pipeline(commands);
}

Result<std::vector<Reply>> Client::Exec(const std::vector<Command>& commands) {
  auto conn = Pin();
  if (!conn) return conn.error();
  return conn->Exec(commands);
}

// The Conn occupies one of the PoolSize slots until it is released. With PoolSize 1, calling Do on
// the client while holding it would find no slot and end in ErrPoolTimeout.
Result<Conn> Client::Pin() {
  auto conn = pool_->Get(detail::PoolKind::kCommand);
  if (!conn) return conn.error();
  return Conn(pool_, std::move(*conn));
}

Result<Reply> Client::Eval(const Script& script, std::span<const std::string> keys,
                           std::span<const std::string> args) {
  // Tells the server where KEYS ends and ARGV begins: with one key and one argument the command is
  // EVALSHA, hash, 1, key, argument.
  const std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(numkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Do(argv);
  if (r) return r;
  const auto* server = r.error().As<ServerError>();
  // NOSCRIPT means that the server does not know the hash and has run nothing, so sending the full
  // source cannot execute the script twice. EVAL also caches it for later EVALSHA calls.
  if (server == nullptr || server->prefix() != "NOSCRIPT") return r;
  argv[0] = "EVAL";
  argv[1] = script.source();
  return Do(std::move(argv));
}

Result<Reply> Client::DoBlocking(Args args, Duration block) {
  if (block <= Duration()) {
    return Error::Of(base::ErrorKind::kInternal, "redis: a blocking call needs a positive time-out");
  }
  const Duration timeout = pool_->options().CommandTimeout;
  // The socket waits longer than the server does, so the server's own "nothing came" answer
  // arrives first. Blocking for 5 s with a CommandTimeout of 3 s gives 8 s.
  return RunCommand(*pool_, detail::PoolKind::kBlocking, timeout, block + timeout, args.views());
}

Result<std::optional<Client::Popped>> Client::BLPop(std::span<const std::string> keys, Duration timeout) {
  if (keys.empty()) return Error::Of(base::ErrorKind::kInternal, "redis: BLPOP needs a key");
  // Rounds up to whole milliseconds: 1.5 ms becomes 2. Rounding down would turn a tiny time-out
  // into 0, which BLPOP takes as waiting forever.
  const int64_t ms = (timeout.Nanoseconds() + 999999) / 1000000;
  if (ms <= 0) return Error::Of(base::ErrorKind::kInternal, "redis: a blocking call needs a positive time-out");
  std::string frac = std::to_string(ms % 1000);
  // Pads the fraction to three digits: 1005 ms leaves "5", which becomes "005" and yields "1.005"
  // rather than "1.5".
  frac.insert(0, 3 - frac.size(), '0');
  const std::string seconds = StrCat(ms / 1000, ".", frac);
  std::vector<std::string_view> argv;
  argv.reserve(keys.size() + 2);
  argv.push_back("BLPOP");
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.push_back(seconds);
  auto r = DoBlocking(std::move(argv), Duration::Milliseconds(ms));
  if (!r) return r.error();
  // The time-out passing without an element is a normal outcome, reported as an empty optional and
  // not as an error.
  if (r->IsNil()) return std::optional<Popped>();
  if (!r->IsArray() || r->elements().size() != 2) {
    return Error::Of(base::ErrorKind::kInternal, StrCat("redis: unexpected reply to BLPOP: ", DebugString(*r)));
  }
  auto& e = r->elements();
  return std::optional<Popped>(Popped{std::move(e[0]).take_str(), std::move(e[1]).take_str()});
}

// The result is the server's count of clients that received the message; 0 is not an error.
Result<int64_t> Client::Publish(std::string_view channel, std::string_view message) {
  auto r = Do({"PUBLISH", channel, message});
  if (!r) return r.error();
  return r->integer();
}

std::unique_ptr<Subscriber> Client::NewSubscriber(SubscriberOptions options) {
  return std::unique_ptr<Subscriber>(new Subscriber(pool_, std::move(options)));
}

}  // namespace kovrin::redis
