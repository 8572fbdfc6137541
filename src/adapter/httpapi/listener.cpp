// The listening side of the server: binding, accepting and dealing out
// connections to the I/O threads, the threads themselves, and the shutdown.
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "adapter/httpapi/server_internal.h"
#include "base/net.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {

using base::StrCat;
using detail::error_code;
using detail::tcp;
namespace asio = detail::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// An I/O thread. Every completion handler of a connection catches what it
// throws; an exception that still gets out (from Asio itself) is logged and
// the thread goes on serving its other connections.
void RunIOThread(Server::Impl& s, asio::io_context& ioc) {
  // Once run() has thrown, Asio lets it be called again without a restart(), so the loop simply
  // re-enters it. A normal return means the context was stopped or ran out of work, and ends the
  // thread.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      s.ReportException("io thread", e.what());
    } catch (...) {
      s.ReportException("io thread", "unknown exception");
    }
  }
}

}  // namespace

namespace detail {

// On the dual-stack socket that Start opens, IPv4 peers show up as IPv4-mapped IPv6 addresses;
// these are turned back into IPv4 so that logs and RemoteIP see the plain form.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return base::JoinHostPort(a.to_string(), ep.port());
}

}  // namespace detail

namespace {

// The smallest of the three time-outs, but at least 1 ms: 10 s, 30 s and 60 s give 10 s, while a
// zero among them gives 1 ms.
std::chrono::steady_clock::duration ShortestTimeout(const ServerOptions& o) {
  const auto shortest = std::min({o.read_timeout.chrono(), o.write_timeout.chrono(), o.idle_timeout.chrono()});
  return std::max<std::chrono::steady_clock::duration>(shortest, std::chrono::milliseconds(1));
}

}  // namespace

// timeout_step is computed from the member opts, not from the parameter o, which has been moved
// from by then.
Server::Impl::Impl(ServerOptions o, Handler h, BlockingCheck b)
    : opts(std::move(o)), handler(std::move(h)), blocking(std::move(b)), timeout_step(ShortestTimeout(opts)) {
  const int n = opts.io_threads > 0 ? opts.io_threads : static_cast<int>(std::max<size_t>(2, UsableCores()));
  // One context per I/O thread; the hint 1 tells Asio that a single thread runs each.
  for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
}

// The acceptor and the timer belong to iocs[0] and must be destroyed before it.
Server::Impl::~Impl() {
  acceptor.reset();
  retry_timer.reset();
}

// The state check and the insertion happen under one lock, so once StopAccepting has set its flag
// no connection can slip into conns unseen by Drain. On false, id is left untouched and the caller
// must not call Unregister.
bool Server::Impl::Register(const std::shared_ptr<detail::ConnBase>& c, bool http, uint64_t& id) {
  std::lock_guard lock(mu);
  if (state != State::kServing || accept_stopped) return false;
  id = ++next_id;
  conns.emplace(id, Conn{c, http});
  if (http) ++http_conns;
  return true;
}

// Call once per successful Register and with the same http flag, or http_conns drifts and Drain
// waits for the wrong count. The notification wakes both Drain, which waits for http_conns to
// reach 0, and Shutdown, which waits for conns to empty.
void Server::Impl::Unregister(uint64_t id, bool http) {
  std::lock_guard lock(mu);
  conns.erase(id);
  if (http) --http_conns;
  cv.notify_all();
}

// A handler that throws costs its client the connection: the result is Abort, not a 500 answer.
Response Server::Impl::RunHandler(Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    opts.logger.Error("http_handler_exception", {{"remote", req.remote_addr}, {"path", req.path}, {"error", e.what()}});
  } catch (...) {
    opts.logger.Error("http_handler_exception", {{"remote", req.remote_addr}, {"path", req.path}});
  }
  return Response::Abort();
}

// Every doubtful case answers true: a needless trip to the worker pool is cheap, while a blocking
// handler on an I/O thread stalls all its connections.
bool Server::Impl::MayBlock(const Request& req) const noexcept {
  if (!blocking) return true;
  try {
    return blocking(req) != Blocking::kNever;
  } catch (...) {
    return true;
  }
}

void Server::Impl::ReportException(std::string_view where, std::string_view what) noexcept {
  try {
    opts.logger.Error("http_internal_exception", {{"where", std::string(where)}, {"error", std::string(what)}});
  } catch (...) {
    // Nothing more can be done for it; the connection fails either way.
  }
}

// Runs on the acceptor's executor only (the post in Start, the retry timer, OnAccept), so next_ioc
// needs no lock.
void Server::Impl::DoAccept() {
  detail::Guarded(
      [&] {
        // Round robin: with 4 contexts, a counter at 5 picks context 1. The new socket belongs to
        // the target context, but OnAccept still runs on the acceptor's.
        asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
        acceptor->async_accept(target,
                               [this](error_code ec, detail::Socket socket) { OnAccept(ec, std::move(socket)); });
      },
      [&](std::string_view what) noexcept {
        // Accepting must go on: try again in a moment.
        ReportException("accept", what);
        detail::Guarded(
            [&] {
              retry_timer->expires_after(std::chrono::milliseconds(50));
              retry_timer->async_wait([this](error_code tec) {
                // A timer handler that was already queued when StopAccepting cancelled the timer
                // arrives without an error, hence the extra look at the acceptor.
                if (!tec && acceptor->is_open()) DoAccept();
              });
            },
            [&](std::string_view again) noexcept { ReportException("accept", again); });
      });
}

void Server::Impl::OnAccept(error_code ec, detail::Socket socket) {
  // Closing the acceptor aborts the pending accept. One that had completed just before the close
  // still arrives with a good socket, which is dropped here. Neither case arms another accept.
  if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning.
    detail::Guarded(
        [&] {
          opts.logger.Warn("http_accept_failed", {{"error", ec.message()}});
          retry_timer->expires_after(std::chrono::milliseconds(50));
          retry_timer->async_wait([this](error_code tec) {
            if (!tec && acceptor->is_open()) DoAccept();
          });
        },
        [&](std::string_view what) noexcept { ReportException("accept", what); });
    return;
  }
  // A connection that cannot be set up is dropped; the next is accepted.
  detail::Guarded(
      [&] {
        error_code ignored;
        // Small answers should go out at once instead of waiting for more data. Failure here is
        // harmless, and a peer that has already gone merely leaves a default endpoint.
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        detail::StartHTTPSession(*this, std::move(socket), detail::FormatEndpoint(peer));
      },
      [&](std::string_view what) noexcept { ReportException("accept", what); });
  DoAccept();
}

Server::Server(ServerOptions options, Handler handler, BlockingCheck blocking)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), std::move(blocking))) {}

// With no grace, connections still open are cut at once. The join inside Shutdown means that the
// destructor must not run on one of the server's own I/O threads.
Server::~Server() { (void)Shutdown(base::Duration()); }

// Holds mu throughout, even during a blocking name lookup. Any failure returns with the state
// still kNew, so Start may be called again; after success or a Shutdown it may not.
Status Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.state != Impl::State::kNew) return Error("server already started");
  auto fail = [&](std::string_view what) { return Error(StrCat("listen tcp ", s.opts.addr, ": ", what)); };

  auto hp = base::SplitHostPort(s.opts.addr);
  if (!hp) return fail(hp.error().message());
  const std::string& host = hp->Host;
  const std::string& port_text = hp->Port;
  // An empty port stays 0, which lets the system choose one; Port() then reports the choice.
  uint16_t port = 0;
  if (!port_text.empty()) {
    const auto parsed = base::ParsePort(port_text);
    if (!parsed) return fail(StrCat("address ", port_text, ": invalid port"));
    port = *parsed;
  }

  tcp::endpoint ep;
  bool dual_stack = false;
  error_code ec;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    dual_stack = true;
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, port);
    } else {
      tcp::resolver resolver(*s.iocs[0]);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return fail(StrCat("lookup ", host, ": ", ec ? ec.message() : "no such host"));
      // Only one address is bound. The first IPv4 result wins, and the first result of any kind is
      // used when there is none: a list of v6, v4 binds the v4 one.
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }

  s.acceptor.emplace(*s.iocs[0]);
  // The timer shares the acceptor's executor, so accept and retry handlers never run at the same
  // time.
  s.retry_timer.emplace(s.acceptor->get_executor());
  tcp::acceptor& a = *s.acceptor;
  a.open(ep.protocol(), ec);
  // The fallback is for the wildcard only; an explicit IPv6 address on a machine without IPv6
  // fails instead.
  if (ec && dual_stack) {
    // No IPv6 on this machine: every IPv4 address, then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(StrCat("socket: ", ec.message()));
  // Both options must be set before bind. Address reuse lets a restarted server take its port back
  // while old connections linger, and clearing v6_only lets the IPv6 socket take IPv4 peers
  // whatever the system's default.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return fail(StrCat("bind: ", ec.message()));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail(StrCat("listen: ", ec.message()));
  }
  s.bound = a.local_endpoint(ec);

  if (s.opts.tls) {
    SSL_CTX* native = s.opts.tls->native_handle();
    // The context built from the raw handle frees one reference when it is destroyed; the extra
    // one taken here keeps the handle in opts.tls valid.
    SSL_CTX_up_ref(native);
    s.ssl.emplace(native);
  }
  s.pool = std::make_unique<WorkerPool>(s.opts.min_workers, s.opts.max_workers, s.opts.worker_idle_exit);
  // Without a guard, run() would return as soon as a context had nothing to do, and its thread
  // would end before its first connection.
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.state = Impl::State::kServing;
  // Threads start last, when the pool and the TLS context exist. The first accept is posted, so
  // that it too runs on the acceptor's thread.
  asio::post(a.get_executor(), [&s] { s.DoAccept(); });
  for (auto& ioc : s.iocs) s.threads.emplace_back([&s, &ioc = *ioc] { RunIOThread(s, ioc); });
  return Ok();
}

std::string Server::Addr() const { return detail::FormatEndpoint(impl_->bound); }

uint16_t Server::Port() const { return impl_->bound.port(); }

// Returns at once on a server that was never started. A Drain alone does not end the wait; only a
// finished Shutdown does.
void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->state == Impl::State::kNew || impl_->state == Impl::State::kDone; });
}

// Later calls do nothing. The flag refuses new registrations immediately, while the listening
// socket closes a little later on its own thread, because an acceptor must not be touched from two
// threads at once.
void Server::StopAccepting() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.state == Impl::State::kNew || s.state == Impl::State::kDone || s.accept_stopped) return;
    s.accept_stopped = true;
    s.draining = true;
  }
  asio::post(s.acceptor->get_executor(), [&s] {
    detail::Guarded(
        [&] {
          error_code ignored;
          s.acceptor->close(ignored);
          s.retry_timer->cancel();
        },
        [&](std::string_view what) noexcept { s.ReportException("shutdown", what); });
  });
}

Status Server::Drain(base::Duration grace) {
  Impl& s = *impl_;
  StopAccepting();
  std::vector<std::shared_ptr<detail::ConnBase>> live;
  {
    std::unique_lock lock(s.mu);
    // A second caller waits for the first and shares its result; its own grace is not used.
    if (s.drain_begun) {
      s.cv.wait(lock, [&] { return s.drain_done; });
      return s.drain_result;
    }
    if (s.state == Impl::State::kNew || s.state == Impl::State::kDone) return Ok();
    s.drain_begun = true;
    // Strong references are collected under the lock but used after it is released, since a
    // connection that unregisters needs mu itself.
    for (auto& [id, c] : s.conns) {
      if (auto p = c.conn.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& c : live) c->Drain();
  live.clear();

  Status result;
  {
    std::unique_lock lock(s.mu);
    auto deadline = SteadyClock::now() + grace.chrono();
    // Only connections registered as http are waited for. With 3 left at the deadline, the error
    // says that 3 connections were cut; with a zero grace the count is simply checked once.
    if (!s.cv.wait_until(lock, deadline, [&] { return s.http_conns == 0; })) {
      result = Error(StrCat("shutdown: ", s.http_conns, " connections cut after ", grace.String()));
    }
    // Collected afresh, as many of the first list will have finished during the grace.
    for (auto& [id, c] : s.conns) {
      if (!c.http) continue;
      if (auto p = c.conn.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& c : live) c->Cut();
  live.clear();
  std::lock_guard lock(s.mu);
  s.drain_done = true;
  s.drain_result = result;
  s.cv.notify_all();
  return result;
}

// The first caller does the work and later ones wait for its result. The order matters: drain, cut
// what is left, stop the workers, let connections unregister, and only then stop the I/O threads.
Status Server::Shutdown(base::Duration grace) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.state == Impl::State::kNew) {
      // A server that never started goes straight to kDone, and Start refuses it from then on.
      s.state = Impl::State::kDone;
      s.cv.notify_all();
      return Ok();
    }
    if (s.state != Impl::State::kServing) {
      s.cv.wait(lock, [&] { return s.state == Impl::State::kDone; });
      return s.shutdown_result;
    }
    s.state = Impl::State::kShuttingDown;
  }
  // After an earlier Drain this returns its result at once.
  Status result = Drain(grace);

  std::vector<std::shared_ptr<detail::ConnBase>> live;
  {
    std::unique_lock lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (auto p = c.conn.lock()) live.push_back(std::move(p));
    }
  }
  // Takes in the connections Drain passed over. Cutting comes before the pool stops because a
  // WebSocket session holds its worker for as long as it lasts.
  for (auto& c : live) c->Cut();
  live.clear();
  // Handlers still running finish here; their answers find the connection cut.
  s.pool->Stop();
  {
    std::unique_lock lock(s.mu);
    // Connections unregister on the I/O threads, so these must still be running here. The 10 s
    // limit keeps one stuck connection from blocking the shutdown for good.
    s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.conns.empty(); });
  }
  s.work.clear();
  // stop() makes run() return even with handlers still queued; dropping the guards alone would
  // wait for them all.
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();

  std::lock_guard lock(s.mu);
  // Set only after the joins, so whoever Wait releases finds no I/O thread left.
  s.state = Impl::State::kDone;
  s.shutdown_result = result;
  s.cv.notify_all();
  return result;
}

}  // namespace kovrin::adapter::httpapi
