// What the listener (listener.cpp), the HTTP session (http_session.cpp) and
// the WebSocket connection (websocket_conn.cpp) share: the Asio types of a
// connection, the server's state, and the hand-overs between them. Internal
// to this module; the only header here that names Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/httpapi/server.h"
#include "adapter/httpapi/worker_pool.h"

namespace kovrin::adapter::httpapi {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// A connection's socket and stream name their io_context's executor: the
// type-erased default would be copied and dispatched through on every
// operation.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using PlainStream = beast::basic_stream<tcp, asio::io_context::executor_type>;
using TLSStream = beast::ssl_stream<PlainStream>;

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, PlainStream>;

// A connection the server can reach at shutdown; both calls are made from
// outside the connection's I/O thread and post to it.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Finish the request in progress, answer it with "Connection: close", and
  // close; close at once when idle.
  virtual void Drain() = 0;
  // Close the socket now.
  virtual void Cut() = 0;
};

// Runs one step of a connection's handling (the body of a completion handler
// or of a posted task) and turns an exception into `fail(what)`: an
// exception that left an I/O thread would end the process, so one connection
// fails instead. `fail` must not throw.
template <class F, class Fail>
void Guarded(F&& step, Fail&& fail) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

}  // namespace detail

struct Server::Impl {
  Impl(ServerOptions o, Handler h, BlockingCheck b);
  ~Impl();

  void DoAccept();
  void OnAccept(detail::error_code ec, detail::Socket socket);
  // Returns false once the shutdown has begun: the connection must close.
  bool Register(const std::shared_ptr<detail::ConnBase>& c, bool http, uint64_t& id);
  void Unregister(uint64_t id, bool http);
  // The handler, with an escaping exception logged and turned into an abort.
  Response RunHandler(Request& req);
  // Whether `req` goes to the worker pool: unless the check says it never
  // blocks. A check that throws sends it there.
  bool MayBlock(const Request& req) const noexcept;
  // Logs an exception that a connection's handling let out ("where": the
  // part of the server). Never throws.
  void ReportException(std::string_view where, std::string_view what) noexcept;

  const ServerOptions opts;
  const Handler handler;
  const BlockingCheck blocking;  // empty: every request may block
  // The shortest of the read, write and idle time-outs, at least 1 ms: how
  // far ahead a connection's timer waits at most once the deadline it waited
  // for has moved on (see the HTTP session).
  std::chrono::steady_clock::duration TimeoutStep() const { return timeout_step; }
  const std::chrono::steady_clock::duration timeout_step;
  std::atomic<bool> draining{false};  // set once the shutdown has begun
  // Workers waiting on their connection for its next request: at most half
  // the cores.
  bool TakePollSlot() {
    if (pollers.fetch_add(1, std::memory_order_relaxed) < poll_slots) return true;
    pollers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void GivePollSlot() { pollers.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<int> pollers{0};
  const int poll_slots = static_cast<int>(HalfTheCores());

  std::mutex mu;
  std::condition_variable cv;
  enum class State { kNew, kServing, kShuttingDown, kDone };
  State state = State::kNew;  // guarded by mu
  Status shutdown_result;     // guarded by mu; set when state becomes kDone
  struct Conn {
    std::weak_ptr<detail::ConnBase> conn;
    bool http = false;  // not a WebSocket session
  };
  std::unordered_map<uint64_t, Conn> conns;  // guarded by mu
  // The drain (Server::Drain, the first stage of Shutdown): begun, ended,
  // and its result. Guarded by mu.
  bool accept_stopped = false;
  bool drain_begun = false;
  bool drain_done = false;
  Status drain_result;
  uint64_t next_id = 0;   // guarded by mu
  size_t http_conns = 0;  // guarded by mu: conns that are not WebSocket sessions

  // Set by Start, read-only afterwards.
  detail::tcp::endpoint bound;
  std::optional<detail::asio::ssl::context> ssl;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> threads;

  // One io_context per I/O thread, each run by that thread alone, so that
  // a connection's handlers never run concurrently and need no strand, and
  // the threads share no scheduler lock. Accepted connections are dealt out
  // to them in turn. Declared last so that they go first: the connections
  // their queues may still hold unregister above on their way out.
  std::vector<std::unique_ptr<detail::asio::io_context>> iocs;
  size_t next_ioc = 0;  // on iocs[0], with the acceptor
  std::vector<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>> work;
  std::optional<detail::tcp::acceptor> acceptor;          // on iocs[0]
  std::optional<detail::asio::steady_timer> retry_timer;  // on iocs[0]
};

namespace detail {

// "host:port" for logs and Request::remote_addr; an IPv4 peer of a
// dual-stack socket without its "::ffff:" prefix.
std::string FormatEndpoint(const tcp::endpoint& ep);

// Starts serving HTTP on an accepted connection (TLS when the server has a
// context). On the connection's I/O thread.
void StartHTTPSession(Server::Impl& srv, Socket socket, std::string remote);

// Takes a connection over from its HTTP session after the handler answered
// `handshake` with UpgradeWebSocket: completes the handshake and runs the
// session on a worker. On the connection's I/O thread.
void StartWebSocket(Server::Impl& srv, PlainStream&& stream, std::string remote, Request handshake,
                    std::shared_ptr<WebSocketUpgrade> upgrade);
void StartWebSocket(Server::Impl& srv, TLSStream&& stream, std::string remote, Request handshake,
                    std::shared_ptr<WebSocketUpgrade> upgrade);

}  // namespace detail
}  // namespace kovrin::adapter::httpapi
