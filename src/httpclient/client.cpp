#include "httpclient/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>

#include "base/files.h"
#include "base/http_text.h"
#include "base/net.h"
#include "base/strings.h"
#include "httpclient/address.h"

namespace kovrin::httpclient {

const Error& ErrBlockedDestination() {
  static const Error e = Error::Sentinel("destination is a private or reserved address", base::ErrorKind::kForbidden);
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("request timed out", base::ErrorKind::kUnavailable);
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("response body too large", base::ErrorKind::kUnavailable);
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("request canceled", base::ErrorKind::kUnavailable);
  return e;
}
const Error& ErrNoUsableCertificate() {
  static const Error e = Error::Sentinel("holds no usable certificate", base::ErrorKind::kInvalid);
  return e;
}

namespace {

constexpr base::Duration kDefaultTimeout = base::Duration::Seconds(30);
constexpr base::Duration kDefaultConnectTimeout = base::Duration::Seconds(10);
// Handles (each with the connections it keeps open) kept between requests.
constexpr int kDefaultMaxIdleHandles = 4;
// Idle connections older than this are not reused.
constexpr long kMaxConnectionAgeSeconds = 90;

Status GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error::Of(base::ErrorKind::kInternal, StrCat("http client: init libcurl: ", curl_easy_strerror(rc)));
  }
  return Ok();
}

// Adds every PEM "CERTIFICATE" block of `pem` that parses; a block that does
// not is skipped, like the rest of the file's text. Returns the count added.
int AddPemCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    size_t before = BIO_pending(bio);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      size_t after = BIO_pending(bio);
      if (after == 0 || after == before) break;
      continue;  // a damaged block: go on with the rest
    }
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && p == data + len && X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

// The roots libcurl itself would use: its built-in CA bundle and directory,
// else OpenSSL's default locations. Missing roots leave the store as it is.
void LoadSystemRoots(X509_STORE* store) {
  const char* ca_file = nullptr;
  const char* ca_path = nullptr;
  if (CURL* probe = curl_easy_init()) {
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file) != CURLE_OK) ca_file = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path) != CURLE_OK) ca_path = nullptr;
    bool loaded = false;
    if (ca_file != nullptr && X509_STORE_load_file(store, ca_file) == 1) loaded = true;
    if (ca_path != nullptr && X509_STORE_load_path(store, ca_path) == 1) loaded = true;
    curl_easy_cleanup(probe);
    if (loaded) {
      ERR_clear_error();
      return;
    }
  }
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The system roots alone, parsed once for the process, at the first TLS
// handshake of a client without a CA file, and shared by every such client:
// parsed for each client at its start, the bundle's ~140 certificates cost
// each one about 0.4 MB, also in a gateway that never calls out. Lives as
// long as the process; nullptr when out of memory.
X509_STORE* SharedSystemRoots() {
  static X509_STORE* const roots = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) {
      LoadSystemRoots(s);
      X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    }
    return s;
  }();
  return roots;
}

// The trust store of a client with a CA file, built once: libcurl would
// otherwise parse the certificates again for every new TLS connection (tens
// of milliseconds). Its certificates, and the system roots too in
// kAddToSystemRoots mode. A client without a CA file uses
// SharedSystemRoots.
Result<StorePtr> BuildStore(const std::string& ca_file, CAMode mode) {
  StorePtr store(X509_STORE_new());
  if (!store) return Error::Of(base::ErrorKind::kInternal, "http client: out of memory");
  auto pem = base::ReadFile(ca_file);
  if (!pem) return pem.error();
  if (AddPemCertificates(store.get(), *pem) == 0) {
    return ErrNoUsableCertificate().WrapAs(StrCat(ca_file, " holds no usable certificate"));
  }
  if (mode == CAMode::kAddToSystemRoots) LoadSystemRoots(store.get());
  // As with libcurl's own store: any certificate of the pool is a trust
  // anchor, an intermediate included.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

UrlPtr ParseURL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  UrlPtr url(curl_url());
  if (!url) return nullptr;
  std::string s(text);
  if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(url, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool Named(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One easy handle inside its own multi handle. The multi handle keeps the
// connection cache between requests and lets a stop request wake the
// transfer loop (curl_multi_wakeup is safe from any thread).
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Per-request state shared with libcurl's callbacks, which all run in the
// calling thread inside curl_multi_perform.
struct Transfer {
  bool refuse_private = false;
  X509_STORE* store = nullptr;  // the client's own; nullptr: SharedSystemRoots
  size_t limit = 0;
  OverLimit over_limit = OverLimit::kFail;
  Response* response = nullptr;
  bool too_large = false;
  bool cut = false;
  std::string blocked;      // the first address refused, as text
  std::string unparseable;  // an address family that cannot be judged
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->response->body;
  if (body.size() + n <= t->limit) {
    body.append(data, n);
    return n;
  }
  if (t->over_limit == OverLimit::kTruncate) {
    body.append(data, t->limit - body.size());
    t->response->truncated = true;
    t->cut = true;
  } else {
    t->too_large = true;
  }
  return 0;  // anything but n ends the transfer
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  Response& r = *t->response;
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx): only the final one's fields count.
    r.headers.clear();
    r.reason.clear();
    std::string_view rest = line;
    for (int field = 0; field < 2; ++field) {
      size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    r.reason = std::string(TrimOWS(rest));
    return n;
  }
  std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().second.append(" ").append(trimmed);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  r.headers.emplace_back(std::string(TrimOWS(line.substr(0, colon))), std::string(TrimOWS(line.substr(colon + 1))));
  return n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->refuse_private) {
    base::IPAddress ip;
    if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      ip = base::IPAddress::From4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      ip = base::IPAddress::From16(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    } else {
      if (t->unparseable.empty()) t->unparseable = StrCat("address family ", addr->family);
      return CURL_SOCKET_BAD;
    }
    if (IsBlockedIP(ip)) {
      if (t->blocked.empty()) t->blocked = ip.String();
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec: the gateway runs hook programs, which must not inherit
  // connections.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode OnSslContext(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = t->store != nullptr ? t->store : SharedSystemRoots();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct WakeMulti {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// How one transfer ended: libcurl's result, a stop request, or a failure of
// the multi interface itself.
struct Outcome {
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  std::optional<Error> error;
};

Error MultiError(CURLMcode mc) {
  return Error::Of(base::ErrorKind::kInternal, StrCat("http client: ", curl_multi_strerror(mc)));
}

// Runs the configured easy handle to its end in this thread. A stop request
// wakes the wait at once and abandons the transfer (its connection is closed).
Outcome RunTransfer(Handle& h, const std::stop_token& cancel) {
  Outcome out;
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    out.error = MultiError(mc);
    return out;
  }
  {
    std::optional<std::stop_callback<WakeMulti>> wake;
    if (cancel.stop_possible()) wake.emplace(cancel, WakeMulti{h.multi});
    for (bool done = false; !done;) {
      if (cancel.stop_requested()) {
        out.canceled = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
        out.error = MultiError(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          out.rc = m->data.result;
          done = true;
        }
      }
      if (done) break;
      if (running == 0) {
        out.error = Error::Of(base::ErrorKind::kInternal, "http client: transfer ended without a result");
        break;
      }
      // libcurl shortens the wait to its own next deadline.
      if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        out.error = MultiError(mc);
        break;
      }
    }
  }  // the stop callback is gone before the handle can serve another request
  curl_multi_remove_handle(h.multi, h.easy);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Sets options on one easy handle, keeping the first failure.
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

struct Client::Impl {
  Options options;
  // Built in New for a CA file, else empty (SharedSystemRoots); only read
  // afterwards (X509_STORE locks its own lookups).
  StorePtr store;

  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<Handle>> idle;  // guarded by mu

  std::unique_ptr<Handle> Acquire() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) const {
    {
      std::lock_guard lock(mu);
      if (idle.size() < static_cast<size_t>(options.max_idle_connections)) {
        idle.push_back(std::move(h));
        return;
      }
    }
    h.reset();  // closes its connections, outside the lock
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (auto st = GlobalInit(); !st) return st.error();
  if (options.timeout <= base::Duration()) options.timeout = kDefaultTimeout;
  if (options.connect_timeout <= base::Duration()) options.connect_timeout = kDefaultConnectTimeout;
  if (options.max_idle_connections <= 0) options.max_idle_connections = kDefaultMaxIdleHandles;
  if (options.prefer_http2 && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0) {
    return Error::Of(base::ErrorKind::kInternal, "http client: libcurl was built without HTTP/2");
  }
  auto impl = std::make_unique<Impl>();
  if (!options.ca_file.empty()) {
    auto store = BuildStore(options.ca_file, options.ca_mode);
    if (!store) return store.error();
    impl->store = std::move(*store);
  }
  impl->options = std::move(options);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<Response> Client::Do(const Request& request) const {
  const Options& o = impl_->options;
  if (!base::IsHTTPToken(request.method)) return Error::Of(base::ErrorKind::kInvalid, "invalid HTTP method");
  if (request.method == "HEAD" && !request.body.empty()) {
    return Error::Of(base::ErrorKind::kInvalid, "a HEAD request has no body");
  }
  for (const auto& [name, value] : request.headers) {
    if (!base::IsHTTPToken(name)) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("invalid header field name ", Quote(name)));
    }
    if (!IsFieldValue(value)) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("invalid header field value for ", Quote(name)));
    }
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("header ", Quote(name), " is set by the client"));
    }
  }
  UrlPtr url = ParseURL(request.url);
  if (!url) return Error::Of(base::ErrorKind::kInvalid, "invalid URL");
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("unsupported URL scheme ", Quote(scheme.value_or(""))));
  }
  if (auto host = UrlPart(url.get(), CURLUPART_HOST); !host || host->empty()) {
    return Error::Of(base::ErrorKind::kInvalid, "URL has no host");
  }
  if (request.cancel.stop_requested()) return ErrCanceled();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool sends_body = request.method == "POST" || !request.body.empty();
  bool headers_ok = true;
  // libcurl adds these by itself; without a value they are left out.
  if (!Named(request.headers, "Accept")) headers_ok &= add_header("Accept:");
  if (!Named(request.headers, "Expect")) headers_ok &= add_header("Expect:");
  if (sends_body && !Named(request.headers, "Content-Type")) headers_ok &= add_header("Content-Type:");
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's form for a header sent with an empty value.
    headers_ok &= add_header(value.empty() ? StrCat(name, ";") : StrCat(name, ": ", value));
  }
  if (!headers_ok) return Error::Of(base::ErrorKind::kInternal, "http client: out of memory");
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  for (const auto& entry : o.resolve) {
    curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
    if (next == nullptr) return Error::Of(base::ErrorKind::kInternal, "http client: out of memory");
    (void)resolve_list.release();
    resolve_list.reset(next);
  }

  std::unique_ptr<Handle> handle = impl_->Acquire();
  if (!handle) return Error::Of(base::ErrorKind::kInternal, "http client: cannot create a transfer handle");
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Response response;
  Transfer t;
  t.refuse_private = o.refuse_private;
  t.store = impl_->store.get();  // nullptr: the shared system roots, at the handshake
  t.limit = request.max_body_bytes.value_or(o.max_body_bytes);
  t.over_limit = request.over_limit;
  t.response = &response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  base::Duration timeout = request.timeout.value_or(o.timeout);
  if (timeout <= base::Duration()) timeout = o.timeout;
  base::Duration connect_timeout = std::min(o.connect_timeout, timeout);

  Setter set(easy);
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(o.prefer_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.Milliseconds())));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, connect_timeout.Milliseconds())));
  set(CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  // libcurl loads no roots itself; each TLS context gets the client's store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, &t);
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list) set(CURLOPT_RESOLVE, resolve_list.get());
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (set.rc() != CURLE_OK) {
    curl_easy_reset(easy);
    impl_->Release(std::move(handle));
    return Error::Of(base::ErrorKind::kInternal, StrCat("http client: ", curl_easy_strerror(set.rc())));
  }

  Outcome outcome = RunTransfer(*handle, request.cancel);

  long status = 0;
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  // The handle must not keep pointers into this frame (error buffer, header
  // list, URL, callbacks' data) while it waits in the pool.
  curl_easy_reset(easy);
  impl_->Release(std::move(handle));

  if (outcome.canceled) return ErrCanceled();
  if (outcome.error) return *outcome.error;
  if (CURLcode rc = outcome.rc; rc != CURLE_OK && !(t.cut && rc == CURLE_WRITE_ERROR)) {
    if (t.too_large) return ErrBodyTooLarge().WrapAs(StrCat("response body exceeds ", t.limit, " bytes"));
    if (rc == CURLE_COULDNT_CONNECT && !t.blocked.empty()) {
      return ErrBlockedDestination().WrapAs(StrCat(ErrBlockedDestination().message(), ": ", t.blocked));
    }
    if (rc == CURLE_COULDNT_CONNECT && !t.unparseable.empty()) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("unparseable dial address ", Quote(t.unparseable)));
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return ErrTimeout().WrapAs(std::move(text));
    return Error::Of(base::ErrorKind::kUnavailable, std::move(text));
  }

  response.status = static_cast<int>(status);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: response.protocol = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_2_0: response.protocol = "HTTP/2"; break;
    case CURL_HTTP_VERSION_3: response.protocol = "HTTP/3"; break;
    default: response.protocol = "HTTP/1.1"; break;
  }
  return response;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

std::string Response::StatusLine() const {
  std::string_view text = reason.empty() ? base::HTTPStatusText(status) : std::string_view(reason);
  return text.empty() ? StrCat(status) : StrCat(status, " ", text);
}

size_t SystemRootCount() {
  if (!GlobalInit()) return 0;
  StorePtr store(X509_STORE_new());
  if (!store) return 0;
  LoadSystemRoots(store.get());
  size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

std::optional<URLParts> SplitURL(std::string_view text) {
  UrlPtr url = ParseURL(text);
  if (!url) return std::nullopt;
  URLParts parts;
  parts.scheme = base::ToLowerASCII(UrlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = UrlPart(url.get(), CURLUPART_HOST).value_or("");
  parts.host = std::string(base::StripBrackets(host));
  parts.port = UrlPart(url.get(), CURLUPART_PORT).value_or("");
  parts.path = UrlPart(url.get(), CURLUPART_PATH).value_or("/");
  parts.has_credentials =
      UrlPart(url.get(), CURLUPART_USER).has_value() || UrlPart(url.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

std::string RedactURL(std::string_view text) {
  static constexpr std::string_view kInvalid = "(invalid url)";
  UrlPtr url = ParseURL(text);
  if (!url) return std::string(kInvalid);
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  auto host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::string(kInvalid);
  std::string out = StrCat(*scheme, "://", *host);
  if (auto port = UrlPart(url.get(), CURLUPART_PORT)) out.append(":").append(*port);
  if (auto path = UrlPart(url.get(), CURLUPART_PATH); path && !path->empty() && *path != "/") out.append("/…");
  return out;
}

}  // namespace kovrin::httpclient
