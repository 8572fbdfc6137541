// The gateway's Redis client: a small pool of blocking connections to one
// server, shared by every component that talks to Redis.
//
// Guarantees:
// - Every call is bounded: connecting by `ConnectTimeout`, each command's
//   write and each reply's read by `CommandTimeout`, waiting for a free pooled
//   connection by `CommandTimeout`, a blocking pop by its block time plus
//   `CommandTimeout`. Nothing waits forever.
// - A connection whose command failed on the wire or timed out is closed and
//   never reused; an idle connection that the server closed is noticed and
//   dropped before it is handed out.
// - Arguments are binary-safe (lengths are passed, nothing is formatted).
// - A Redis error reply ("WRONGTYPE ...") comes back as an Error whose text is
//   the server's message and which carries a ServerError detail; the
//   connection stays usable. Network failures are Errors with texts beginning
//   "redis: ".
//
// The client is thread-safe. It sets SIGPIPE to "ignore" when the process
// still has the default disposition, so that a write to a closed socket is an
// error instead of the end of the process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "redis/reply.h"

namespace kovrin::redis {

struct Options {
  // "host:port", "[v6addr]:port", or a host alone for port 6379.
  std::string Addr = "127.0.0.1:6379";
  // Sent with AUTH on every new connection when not empty. Never logged and
  // never part of an error text.
  std::string Password;
  // Chosen with SELECT on every new connection when not 0.
  int DB = 0;
  Duration ConnectTimeout = Duration::Seconds(5);
  Duration CommandTimeout = Duration::Seconds(3);
  // Most connections open at once for ordinary commands and pinned
  // connections; blocking pops and subscribers have connections of their own.
  int PoolSize = 10;
};

// The client has been closed: "redis: client is closed".
const Error& ErrClosed();
// A transaction's EXEC was refused because a watched key changed:
// "redis: transaction failed".
const Error& ErrTxFailed();
// A command's write or read ran past the command time-out (or a blocking
// call past its block time plus that): "redis: i/o timeout". Whether the
// server ran the command is unknown.
const Error& ErrTimeout();
// No pooled connection became free within the command time-out:
// "redis: connection pool timeout".
const Error& ErrPoolTimeout();

// Detail of an Error made from a Redis error reply.
class ServerError final : public ErrorDetail {
 public:
  explicit ServerError(std::string message) : message_(std::move(message)) {}
  // The whole reply text, "NOSCRIPT No matching script. Please use EVAL."
  const std::string& message() const { return message_; }
  // Its first word, "NOSCRIPT".
  std::string_view prefix() const;

 private:
  std::string message_;
};

// The Error for a reply of type kError (its text, with a ServerError), as Do
// returns it; for error replies found inside Pipeline results.
Error ErrorFromReply(const Reply& r);

// The arguments of one command, viewed, not owned: they must outlive the call.
class Args {
 public:
  Args(std::initializer_list<std::string_view> args) : views_(args) {}  // NOLINT: implicit by design
  Args(std::span<const std::string> args) : views_(args.begin(), args.end()) {}  // NOLINT
  Args(const std::vector<std::string>& args) : views_(args.begin(), args.end()) {}  // NOLINT
  Args(std::vector<std::string_view> args) : views_(std::move(args)) {}  // NOLINT
  const std::vector<std::string_view>& views() const { return views_; }

 private:
  std::vector<std::string_view> views_;
};

// One command with owned arguments, for pipelines and transactions.
using Command = std::vector<std::string>;

// A Lua script run by its SHA-1 digest (EVALSHA), its text being sent (EVAL)
// only when the server answers "NOSCRIPT". Build it once, at start.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  // Lower-case hex SHA-1 of the source, as Redis names scripts.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

// KEYS[1] a key, ARGV[1] a value: deletes the key only while it still holds
// that value, so a holder whose lock or lease ran out and was taken by another
// never removes the other's. Answers 1 when it deleted, else 0.
const Script& DeleteIfValueScript();

namespace detail {
class Connection;
class Pool;
}  // namespace detail

// One pooled connection held for a sequence of commands, typically
// WATCH ... EXEC. Not thread-safe: one owner at a time. When it goes, the
// connection returns to the pool; a WATCH or MULTI still open is cleared first
// (UNWATCH or DISCARD), and a connection that failed is closed instead.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Runs one command. An error reply is an Error (with ServerError); a
  // refused EXEC sent this way is the nil reply. SELECT, AUTH, SUBSCRIBE and
  // the like are refused, as on Client::Do.
  [[nodiscard]] Result<Reply> Do(Args args);
  // Sends the commands in one write and reads their replies in order. Error
  // replies stay in the result as elements of type kError; only a failure on
  // the wire is an Error.
  [[nodiscard]] Result<std::vector<Reply>> Pipeline(const std::vector<Command>& commands);
  // MULTI, the commands and EXEC in one round trip; the replies of the
  // commands. A refused EXEC (a watched key changed) is ErrTxFailed and nothing
  // was written. A command that the server rejects while queuing aborts the
  // whole transaction (an Error); a command that fails while EXEC runs is
  // reported as an Error too, but Redis has already run the others.
  [[nodiscard]] Result<std::vector<Reply>> Exec(const std::vector<Command>& commands);

 private:
  friend class Client;
  Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn);
  void Release();

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

struct SubscriberOptions;
class Subscriber;

class Client {
 public:
  // Builds the client; connects lazily, so it never fails. Use Ping to check
  // that the server answers.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PING; OK when the server answered PONG.
  [[nodiscard]] Status Ping();

  // Runs one command on a pooled connection. Commands that change a
  // connection's state (SELECT, AUTH, SUBSCRIBE, MONITOR, ...) are refused;
  // blocking commands belong to DoBlocking.
  [[nodiscard]] Result<Reply> Do(Args args);
  // Do with its own time-out (positive) in place of the command time-out,
  // for waiting for a pooled connection as well as for the write and read.
  [[nodiscard]] Result<Reply> Do(Args args, Duration timeout);
  // Conn::Pipeline on a pooled connection.
  [[nodiscard]] Result<std::vector<Reply>> Pipeline(const std::vector<Command>& commands);
  // Conn::Exec on a pooled connection (a transaction without WATCH).
  [[nodiscard]] Result<std::vector<Reply>> Exec(const std::vector<Command>& commands);
  // A pooled connection for WATCH/MULTI/EXEC; see Conn.
  [[nodiscard]] Result<Conn> Pin();

  // Runs a script with its keys and arguments (EVALSHA, falling back to EVAL
  // on "NOSCRIPT"). A script error is an Error with ServerError.
  [[nodiscard]] Result<Reply> Eval(const Script& script, std::span<const std::string> keys,
                                   std::span<const std::string> args);

  // Runs a command that blocks on the server for up to `block` (BLPOP,
  // BRPOP, BLMOVE, ... whose time-out argument the caller wrote to match) on a
  // connection kept for blocking calls, whose read time-out is `block` plus
  // the command time-out. `block` must be positive.
  [[nodiscard]] Result<Reply> DoBlocking(Args args, Duration block);
  // BLPOP over `keys` for up to `timeout` (rounded up to whole milliseconds,
  // positive). The key and element popped, or nullopt when nothing came.
  struct Popped {
    std::string key;
    std::string value;
  };
  [[nodiscard]] Result<std::optional<Popped>> BLPop(std::span<const std::string> keys, Duration timeout);

  // PUBLISH; the number of subscribers that received the message.
  [[nodiscard]] Result<int64_t> Publish(std::string_view channel, std::string_view message);

  // A subscriber with its own connection to the same server, not yet
  // started. It may outlive the client but is not stopped by Close.
  std::unique_ptr<Subscriber> NewSubscriber(SubscriberOptions options);

  // Closes idle connections and makes every later call fail with ErrClosed;
  // connections in use are closed when they come back. Idempotent.
  void Close();

  const std::string& addr() const;

  // When this client last found the server without the memory it had: a new
  // pooled connection for commands (each asks "INFO server" before it serves
  // anything; blocking pops and subscribers have their own) reached a
  // server whose run id differs from the one before, or came up after every
  // exchange had failed for longer than the command time-out. The moment
  // given is the first failure after the last exchange that went well (an
  // idle connection the server had closed counts as one), or the new
  // connection's when nothing failed before it. Nullopt until that happens.
  // A Redis without persistence forgets every key when it restarts.
  std::optional<Time> MemoryLostAt() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace kovrin::redis
