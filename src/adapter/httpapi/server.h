// The gateway's HTTP/1.1 server.
//
// A few I/O threads accept connections and read and write messages
// asynchronously; no thread belongs to a connection, so idle keep-alive
// connections cost only their buffers. Each complete request (body included)
// goes to the worker pool (worker_pool.h), where the handler runs and may
// block; the answer is written back on the connection's I/O thread. A
// request that the server's BlockingCheck says never blocks is handled on
// the connection's I/O thread instead, with no hand-over at all (the
// router's own answers, long polls that park). Requests on one connection
// are served one after the other.
//
// Limits, per message: the request head (request line and headers) and a
// chunked body's trailer together may hold `max_header_bytes` (else 431); the
// body may hold `max_body_bytes` (else 413 {"error":"request body too
// large"}); the server answers "Expect: 100-continue" before reading the body.
// Trailer fields are read and dropped; a chunk-size line may hold 4 KiB. The whole request must arrive within
// `read_timeout` of its first byte; the answer must be written within
// `write_timeout` of the request head having been read (the handler's time
// counts); a keep-alive connection waits `idle_timeout` for the next request.
// A connection that passes a time-out is closed.
//
// Framing whose length a proxy in front could read otherwise is refused: a
// Transfer-Encoding other than "chunked" alone (400 when "chunked" is not the
// only or not the last coding, 501 for codings before it), Transfer-Encoding
// with Content-Length, in HTTP/1.0, differing Content-Lengths, and two Host
// fields (or none in HTTP/1.1) are answered 400. These answers of the server
// itself (400, 413, 417, 431, 501) close the connection after the rest of the
// request has been drained for a moment; they do not pass through the
// handler, so the access log does not see them. An exception in a
// connection's handling fails that connection only (logged as
// "http_internal_exception").
//
// framing.h runs the same reading of a request over a byte string.
//
// HTTP/1.1 only (HTTP/1.0 clients are served too): no HTTP/2, neither through
// ALPN nor through "Upgrade: h2c".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "adapter/httpapi/message.h"
#include "adapter/httpapi/tls.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"

namespace kovrin::adapter::httpapi {

struct ServerOptions {
  // "host:port" as Go's net.Listen reads it: an empty host, "0.0.0.0" or "::"
  // listens on every address, IPv4 and IPv6 (one dual-stack socket); port 0
  // picks a free port (see Server::Addr).
  std::string addr = ":8443";
  base::Duration read_timeout = base::Duration::Seconds(30);
  base::Duration write_timeout = base::Duration::Seconds(60);
  base::Duration idle_timeout = base::Duration::Seconds(120);
  size_t max_header_bytes = 64 * 1024;
  // Above the 1 MiB that the request-signature check reads, so that its own
  // answer for a too-large signed body stays reachable.
  size_t max_body_bytes = 2 * 1024 * 1024;
  // Threads that read requests and write answers, each with its own share
  // of the connections, and run the handlers that never block; 0: as many
  // as the cores the process may run on (its CPU affinity, as taskset or a
  // container leaves it), at least two.
  int io_threads = 0;
  // Worker pool: threads kept, the most it may grow to, and how long a thread
  // above the minimum may stay idle before it ends.
  size_t min_workers = 8;
  size_t max_workers = 1024;
  base::Duration worker_idle_exit = base::Duration::Seconds(60);
  // TLS from LoadTLSFiles or NewTLSContext; nullptr serves plain HTTP.
  std::shared_ptr<const TLSContext> tls;
  // For the server's own troubles (a failed accept, an exception that escaped
  // every handler).
  logging::Logger logger;
};

class Server {
 public:
  // `blocking` tells which requests may run on the I/O thread (see
  // BlockingCheck); without it every request goes to the worker pool.
  Server(ServerOptions options, Handler handler, BlockingCheck blocking = nullptr);
  // Shuts down (no grace) if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and starts serving in the background; returns once the
  // socket listens. Errors: "listen tcp <addr>: <cause>" (a port in use reads
  // "listen tcp :8443: bind: Address already in use"), "server already
  // started". At most once per Server.
  [[nodiscard]] Status Start();

  // The bound address after Start: "127.0.0.1:40123", "[::]:8443".
  std::string Addr() const;
  uint16_t Port() const;

  // Blocks until the server has been shut down (returns at once if it never
  // started).
  void Wait();

  // Stops accepting at once; no new connection or WebSocket session is taken
  // and every answer from now on closes its connection. Requests and
  // sessions in progress go on. Idempotent; a no-op before Start.
  void StopAccepting();
  // The first stage of Shutdown, for owners that must close other things
  // between it and the end: stops accepting at once, closes idle
  // connections, lets requests in progress finish and answer (with
  // "Connection: close") for at most `grace`, then cuts the HTTP connections
  // still open (StopAccepting first when it was not called). WebSocket
  // sessions go on until their owner ends them or Shutdown cuts them.
  // Returns Shutdown's error when the grace ran out. Idempotent: later calls
  // (and Shutdown, which then does not wait again) wait for the first and
  // return its result. Must not be called from a handler.
  Status Drain(base::Duration grace);
  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish and answer (with "Connection: close") for at most `grace`,
  // then cuts every connection still open, WebSocket sessions included, and
  // waits for the handlers still running to return (a handler that never
  // returns keeps Shutdown waiting: close long-poll sources first). Returns
  // an error "shutdown: <n> connections cut after <grace>" when the grace ran
  // out, else no error. Idempotent; later calls wait for the first to finish.
  // Must not be called from a handler.
  Status Shutdown(base::Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovrin::adapter::httpapi
