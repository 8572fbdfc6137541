// The request and response types that every HTTP handler of the gateway sees.
//
// A handler is a plain function from our Request to our Response; it never
// sees a socket or a Beast type. Handlers run on the server's worker pool and
// may block, unless the server was told that a request's handling never
// blocks (Blocking, BlockingCheck): that one runs on the connection's I/O
// thread. One that waits for something another thread brings (a long poll)
// answers with Response::Defer instead, so that it holds no thread while it
// waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "logging/logging.h"

namespace kovrin::adapter::httpapi {

class WebSocketConn;

// Header fields in the order they arrived or were added. Names compare without
// regard to ASCII case and keep the spelling they were given.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  const std::string& Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Name/value pairs of a query string or of path parameters, in order.
class Params {
 public:
  // The first value of `name`, or "" when absent.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Percent-decodes `s` ("%41" -> "A"); with `plus_as_space` also "+" -> " "
// (query strings). nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

// Parses a query string the way Go's url.ParseQuery does: pairs split at "&",
// "+" read as a blank, percent escapes decoded; a pair holding ";" or a bad
// escape is skipped.
Params ParseQuery(std::string_view raw_query);

// The request-signature verdict that the access log prints as "sig"; one per
// request, created by RequestLog and shared by every copy of the request.
struct SigMark {
  std::string v;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request-target as sent: "/v1/x%2Fy?a=1"
  std::string path;  // the percent-decoded path, without the query: "/v1/x/y"
  std::string raw_path;  // the path as sent: "/v1/x%2Fy"
  std::string raw_query;  // the text after "?", as sent: "a=1"
  Params query;  // raw_query parsed
  Headers headers;
  std::string host;  // the "Host" header
  std::string body;  // the whole body; the server reads it before the handler runs
  // The peer as the server saw it, "host:port" ("[v6]:port" for IPv6); an
  // IPv4 peer of a dual-stack socket reads as plain IPv4 (no "::ffff:").
  std::string remote_addr;
  bool tls = false;  // arrived over TLS
  // The subject common name ("" when it has none) of the client certificate
  // the peer presented in the TLS handshake, which the handshake verified
  // against TLSSettings::client_ca_file; nullopt when the peer presented none
  // (and always without TLS or without client CAs).
  std::optional<std::string> tls_client_cn;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string pattern;  // the router's pattern that matched, "" before routing
  Params path_params;  // the router's {name} values, percent-decoded
  logging::Context ctx;  // request logger and trace id (set by RequestLog)
  std::shared_ptr<SigMark> sig_mark;  // set by RequestLog; nullptr without it

  const std::string& Header(std::string_view name) const { return headers.Get(name); }
  // The value of the path parameter `name` ("" when absent).
  const std::string& PathValue(std::string_view name) const { return path_params.Get(name); }
  // The first value of the query parameter `name` ("" when absent).
  const std::string& Query(std::string_view name) const { return query.Get(name); }
  // The host part of remote_addr, without brackets.
  std::string RemoteIP() const;
};

// What a WebSocket handler runs once the handshake has succeeded. It runs on a
// worker thread for as long as the session lasts; the server closes the
// connection when it returns.
using WebSocketSession = std::function<void(WebSocketConn&)>;

struct WebSocketUpgrade {
  WebSocketSession session;
  size_t max_message_bytes = 1 << 20;  // a longer incoming message ends the session
  base::Duration idle_timeout;  // keep-alive (WebSocketOptions); 0: none
};

class DeferredAnswer;
namespace detail {
struct DeferredAccess;
}

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // left unsent for HEAD requests and for 1xx, 204 and 304
  // Set by UpgradeWebSocket: the server answers the handshake (101) and hands
  // the connection to the session instead of sending this response.
  std::shared_ptr<WebSocketUpgrade> upgrade;
  // Set by Abort(): the connection is dropped without an answer.
  bool abort = false;
  // Set by Defer: the answer comes later, through this object; the other
  // members are not used.
  std::shared_ptr<DeferredAnswer> deferred;

  // A plain-text answer as Go's http.Error writes it: `text` and a line feed,
  // "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
  static Response Text(int status, std::string_view text);
  // Cuts the connection off without an answer.
  static Response Abort();
  // The answer will be given by `answer`'s Complete, from any thread.
  static Response Defer(std::shared_ptr<DeferredAnswer> answer);
};

// An answer that a handler hands back before it exists (Response::Defer):
// the worker is free at once, and the request stays parked on its
// connection, costing its memory and no thread, until someone calls
// Complete or the server gives up on it. The server gives up (cancels) when
// the client closes its end or resets the connection, when the answer has
// not come within the server's write time-out, and when a shutdown cuts the
// connection after its grace; a shutdown that begins while a request is
// parked leaves it parked for the grace, and its answer then closes the
// connection. Exactly one of the two ends happens. Requests of one
// connection are still answered in order: the connection reads nothing
// while a request is parked but watches for its end.
//
// Thread-safe. The object may outlive the request: a late Complete is
// refused.
class DeferredAnswer {
 public:
  DeferredAnswer() = default;
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;

  // Sends `res` (a plain answer: an upgrade or another deferral in it is
  // answered as an abort) unless the request was cancelled or answered
  // already; true when it was taken. The bytes are written by the
  // connection's I/O thread.
  bool Complete(Response res);

  // `cb` runs once if the request is cancelled, on the thread that cancels
  // (a server I/O thread), and at once on the caller's thread when it has
  // been cancelled already; never once an answer was taken. It must be short,
  // must not block and must not call back into this object. A second call
  // replaces the first callback.
  void OnCancel(std::function<void()> cb);

  // For middlewares (the access log): `fn` runs once with the answer just
  // before it is taken for sending, and may change it; on cancellation it
  // runs with an empty 200 answer and `answered` false (nothing is sent).
  // Finishers run in the order added, under this object's lock: they must
  // not call back into it. Add them before the response leaves the handler
  // chain.
  void OnFinish(std::function<void(Response& res, bool answered)> fn);

  // Whether an answer was taken or the request was cancelled.
  bool Done() const;
  bool Cancelled() const;

 private:
  friend struct detail::DeferredAccess;
  enum class State { kPending, kAnswered, kCancelled };

  // The server's side (detail::DeferredAccess): where a taken answer goes
  // (called at most once, maybe at once with an answer taken earlier), and
  // the cancellation.
  void Attach(std::function<void(Response)> deliver);
  void Cancel() noexcept;

  mutable std::mutex mu_;
  State state_ = State::kPending;                      // guarded by mu_
  std::optional<Response> taken_;                      // guarded by mu_: answered before Attach
  std::function<void(Response)> deliver_;              // guarded by mu_
  std::function<void()> on_cancel_;                    // guarded by mu_
  std::vector<std::function<void(Response&, bool)>> finishers_;  // guarded by mu_
};

namespace detail {
// The server's access to a DeferredAnswer.
struct DeferredAccess {
  static void Attach(DeferredAnswer& d, std::function<void(Response)> deliver) { d.Attach(std::move(deliver)); }
  static void Cancel(DeferredAnswer& d) noexcept { d.Cancel(); }
};
}  // namespace detail

// Takes the request by reference so that middlewares can add to it (context,
// headers, a replaced body) on the way in.
using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Whether handling a request may hold its thread: a database or a Redis
// round trip, the CA, a hook, an outgoing request, a lock held for long, a
// wait. kNever is a promise that the whole handling (every middleware on the
// way too) computes from memory, takes only short locks and waits for
// nothing (a long poll defers its answer); the server then runs it on the
// connection's I/O thread, where one that blocks stalls every connection of
// that thread. When in doubt: kMay, which runs on the worker pool.
enum class Blocking { kMay, kNever };

// Tells the server, before the handler chain runs, whether handling `req`
// may block. Called on the I/O threads for every request: cheap, never
// blocking, thread-safe. An empty check (and one that throws) reads as kMay.
using BlockingCheck = std::function<Blocking(const Request&)>;

}  // namespace kovrin::adapter::httpapi
