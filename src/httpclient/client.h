// The gateway's outgoing HTTP client: SIEM batches, the release index, Apple
// push, the push relay and its console, team notification channels.
//
// Every client is locked down the same way: only http and https, no proxy
// (proxy variables of the environment are ignored), redirects never followed
// (a 3xx answer is returned as it is), TLS peer and host name always verified,
// TLS 1.2 or newer, a time limit on every request and a cap on every answer
// body. Optionally it refuses private and reserved destinations; that check
// runs on the exact address about to be connected, after name resolution, so a
// host name that resolves (or re-resolves) to such an address is refused too.
//
// Errors never carry the request's URL, headers or body: URLs may hold
// tokens in their path (a Telegram bot token) or query. Use RedactURL to name
// a destination in an error or a log record.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::httpclient {

// Header fields in order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed errors of Do and New, found with Error::Is through any wrapping.
// The destination is a private or reserved address (only with refuse_private);
// the text is "destination is a private or reserved address: " and the address.
const Error& ErrBlockedDestination();
// The request's time limit passed before the answer was complete.
const Error& ErrTimeout();
// The answer's body is longer than the request's limit (kFail mode).
const Error& ErrBodyTooLarge();
// The request's stop token asked for a stop.
const Error& ErrCanceled();
// New: the CA file holds no certificate that parses.
const Error& ErrNoUsableCertificate();

// How a CA file is trusted.
enum class CAMode {
  kAddToSystemRoots,    // the system roots and the file's certificates
  kReplaceSystemRoots,  // the file's certificates only
};

struct Options {
  // Time limit of a whole request (connect, TLS, sending, the whole answer).
  // Zero or less means the default.
  base::Duration timeout = base::Duration::Seconds(30);
  // Time limit of connecting, TLS handshake included; never longer than
  // `timeout`. Zero or less means the default.
  base::Duration connect_timeout = base::Duration::Seconds(10);
  // PEM file of extra trusted certificates; empty for the system roots only.
  std::string ca_file;
  CAMode ca_mode = CAMode::kAddToSystemRoots;
  // Offer HTTP/2 by ALPN over TLS and use it when the server picks it; plain
  // http and servers that do not offer it get HTTP/1.1. Without it, HTTP/1.1.
  bool prefer_http2 = false;
  // Refuse to connect to addresses that IsBlockedIP names.
  bool refuse_private = false;
  // Default cap on an answer's body; a request may set its own.
  size_t max_body_bytes = size_t{1} << 20;
  // Connections kept open between requests for reuse. Each request that runs
  // at the same time as others holds a connection of its own (an HTTP/2
  // connection carries one request at a time here), so a client that serves
  // that many callers at once keeps up to this many; beyond it, connections
  // are closed after their request. Zero or less means the default.
  int max_idle_connections = 4;
  // Sent as User-Agent unless the request names its own; empty sends none.
  std::string user_agent = "kovrin-gateway";
  // Test seam: host names answered without asking the resolver, each as
  // "host:port:address" (a test maps a made-up name onto its loopback peer).
  // The private-destination check judges these addresses like any resolved
  // one. Empty outside tests.
  std::vector<std::string> resolve;
};

// What Do does with an answer body longer than the request's limit.
enum class OverLimit {
  kFail,      // the request fails with ErrBodyTooLarge
  kTruncate,  // the first `limit` bytes are kept, Response::truncated is set and
              // the rest is not read (the connection is dropped)
};

struct Request {
  std::string method = "GET";  // an HTTP token: GET, POST, PUT, DELETE, HEAD, ...
  std::string url;             // absolute http:// or https:// URL
  // Sent as given, after the client's own. A Content-Type is only sent when
  // named here; no Accept or Expect header is added.
  Headers headers;
  std::string body;  // sent when not empty, and always with POST (Content-Length: 0)
  std::optional<base::Duration> timeout;  // replaces Options::timeout for this request
  std::optional<size_t> max_body_bytes;   // replaces Options::max_body_bytes
  OverLimit over_limit = OverLimit::kFail;
  // A stop request ends the exchange at once with ErrCanceled.
  std::stop_token cancel;
};

struct Response {
  int status = 0;
  std::string reason;    // the reason phrase as received; empty over HTTP/2
  std::string protocol;  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2"
  Headers headers;       // of the final answer, in order received
  std::string body;
  bool truncated = false;  // kTruncate cut the body at the limit

  // The first value of the named header (any case), or empty text.
  std::string Header(std::string_view name) const;
  // Status code and reason phrase, "404 Not Found"; the standard phrase stands
  // in when the answer carried none (always over HTTP/2).
  std::string StatusLine() const;
};

// A URL as errors and logs may show it: scheme, "://" and host (with port),
// followed by "/…" when the path is longer than "/". Credentials, path and
// query never appear. A URL that does not parse or has no host gives
// "(invalid url)".
std::string RedactURL(std::string_view url);

// An absolute URL split as the client reads it.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 literal without its brackets; may be empty
  std::string port;    // as written; empty when the URL names none
  std::string path;    // "/" when the URL has none
  bool has_credentials = false;  // a user or password part before the host
};
// nullopt when the text does not parse as an absolute URL ("scheme://...").
std::optional<URLParts> SplitURL(std::string_view url);

// How many certificates the system's root store holds as clients load it
// (libcurl's CA bundle). Zero means TLS to public servers cannot verify: no
// CA bundle is installed.
size_t SystemRootCount();

// Thread-safe: one client serves any number of threads at once. Each request
// runs wholly in the calling thread; idle connections are kept for reuse.
class Client {
 public:
  // Errors: a CA file that cannot be read ("open <path>: <cause>" or
  // "read <path>: <cause>"), or one without a usable certificate
  // (ErrNoUsableCertificate, "<path> holds no usable certificate").
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(Options options);

  // No request may be running when the client is destroyed.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the whole answer. Any status is a Response;
  // only a failure to get one is an error: an invalid method, header or URL
  // (nothing is sent), a transport failure (libcurl's description), or
  // ErrBlockedDestination, ErrTimeout, ErrBodyTooLarge, ErrCanceled.
  [[nodiscard]] Result<Response> Do(const Request& request) const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovrin::httpclient
