// Internal to the redis module: one server connection and the pool that
// hands them out. Not for use outside src/redis.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "redis/client.h"
#include "redis/reply.h"

struct redisContext;

namespace kovrin::redis::detail {

// One blocking connection. Not thread-safe. Once Broken(), every call fails
// and the connection must be closed.
class Connection {
 public:
  Connection(redisContext* ctx, Duration timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one command in the output buffer (nothing is sent yet).
  [[nodiscard]] Status Append(const std::vector<std::string_view>& args);
  // Flushes the output buffer and reads the next reply; an error reply is a
  // Reply of type kError.
  [[nodiscard]] Result<Reply> Read();
  // Append and Read.
  [[nodiscard]] Result<Reply> Command(const std::vector<std::string_view>& args);
  // The socket's read and write time-out; 0 means none.
  [[nodiscard]] Status SetTimeout(Duration d);
  Duration timeout() const { return timeout_; }

  bool Broken() const;
  int fd() const;
  // True when the idle socket has something to read: the server closed it or
  // sent what nobody asked for. Either way the connection is unusable.
  bool ReadableWhileIdle() const;

  // State of WATCH and MULTI on this connection, kept by Conn.
  bool watching = false;
  bool in_multi = false;

 private:
  redisContext* ctx_;
  Duration timeout_;
};

enum class PoolKind { kCommand, kBlocking };

class Pool {
 public:
  explicit Pool(Options options);
  ~Pool();

  // A new connection: connect, time-outs, keep-alive, AUTH, SELECT.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Dial();
  // "INFO server" on a new connection, its run id noted (NoteServer); the
  // command pool's connections pass it before they are handed out.
  [[nodiscard]] Status CheckServer(Connection& conn);
  // An idle connection, or a new one. kCommand connections are limited to
  // PoolSize open at once; a caller waits up to `wait` for one.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Get(PoolKind kind, Duration wait);
  [[nodiscard]] Result<std::unique_ptr<Connection>> Get(PoolKind kind) { return Get(kind, options_.CommandTimeout); }
  // Hands a connection back; a broken one, or any after Close, is closed.
  void Put(std::unique_ptr<Connection> conn, PoolKind kind);
  void Close();
  bool closed() const;

  // What the pool saw of the server: an exchange that went well, one that
  // failed on the wire (or an idle connection the server had closed, or a
  // dial that failed), and the run id a new command connection found (""
  // when INFO gave none).
  void NoteOK();
  void NoteFailure();
  void NoteServer(std::string_view run_id);
  std::optional<Time> MemoryLostAt() const;

  const Options& options() const { return options_; }

 private:
  const Options options_;
  std::string host_;
  int port_ = 0;
  std::optional<Error> addr_error_;  // set when Addr does not parse

  mutable std::mutex mu_;
  std::condition_variable free_;  // signalled when a kCommand slot or connection frees up
  std::vector<std::unique_ptr<Connection>> idle_;           // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_blocking_;  // guarded by mu_
  int open_ = 0;        // guarded by mu_: kCommand connections out or idle
  bool closed_ = false;  // guarded by mu_

  // Taken alone or after mu_. Wall-clock Unix nanoseconds, 0 for none.
  mutable std::mutex watch_mu_;
  std::string run_id_;          // guarded by watch_mu_: of the server the connections reach
  int64_t down_since_ = 0;      // guarded by watch_mu_: first failure after the last exchange that went well
  int64_t memory_lost_at_ = 0;  // guarded by watch_mu_
};

}  // namespace kovrin::redis::detail
