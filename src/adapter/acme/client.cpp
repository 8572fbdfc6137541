/*
 * Speaks the client side of ACME, from the directory and account through order, authorization and
 * challenge to the certificate download. Each signed request goes through Post, which loads the
 * directory on first use, signs the payload with a nonce, and turns answers of 400 and above into
 * errors. Register has to succeed first, because it stores the account URL that the later requests
 * are signed with. mu_ guards the directory URLs, the nonce pool, the account URL and the retry
 * count, and is released before any network request.
 */
#include "adapter/acme/client.h"

#include <charconv>
#include <condition_variable>
#include <utility>

#include "adapter/acme/jws.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::acme {
namespace {

using base::Duration;
using base::StrCat;

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr int kMaxNonceRetries = 10;
constexpr size_t kMaxDetail = 300;
// Waits without a Retry-After start here and double up to the cap.
constexpr Duration kFirstPoll = Duration::Milliseconds(250);
// From 250 ms the waits grow to 0.5, 1, 2, 4 and 8 s; the next would be 16 s and is cut to 10.
constexpr Duration kPollCap = Duration::Seconds(10);
constexpr Duration kRetryAfterCap = Duration::Seconds(60);

// A server's text as an error may carry it: printable ASCII only, bounded.
std::string Clean(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= kMaxDetail) break;
    // Works byte by byte, so a two-byte UTF-8 letter becomes two question marks. Line breaks are
    // replaced as well, which keeps the text on one line.
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

// A missing key, a value that is not a string and a body that is not an object all give an empty
// string, so callers need only test for emptiness.
std::string Text(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<std::string> Texts(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string ProblemText(const json::Value& v) {
  if (!v.is_object()) return {};
  auto it = v.find("error");
  if (it == v.end() || !it->is_object()) return {};
  // With an error object present the result is never empty, since the separator remains even when
  // both fields are missing. ReadAuthorization relies on this to spot a failed challenge.
  return Clean(StrCat(Text(*it, "type"), ": ", Text(*it, "detail")));
}

// Retry-After in seconds (RFC 9110 also allows a date, which is read as
// absent: the caller's own interval applies).
std::optional<Duration> RetryAfter(const httpclient::Response& r) {
  const std::string v = r.Header("Retry-After");
  int64_t secs = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole header must be a number: "120" is read and then cut to 60 s, while "120s", "-5" and
  // an empty value count as absent.
  if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() || secs < 0) return std::nullopt;
  Duration d = Duration::Seconds(secs);
  return d > kRetryAfterCap ? kRetryAfterCap : d;
}

}  // namespace

struct Client::Answer {
  httpclient::Response response;
  json::Value body;  // null when the body is not JSON
};

Result<std::unique_ptr<Client>> Client::New(ClientOptions options, crypto::Key account_key) {
  if (crypto::KeyAlgorithm(account_key) != "p256") return Error("acme: account key must be P-256");
  auto parts = httpclient::SplitURL(options.directory_url);
  if (!parts || parts->scheme != "https") return Error("acme: directory URL must be https");
  auto thumb = Thumbprint(account_key);
  if (!thumb) return thumb.error();
  httpclient::Options ho;
  ho.timeout = options.request_timeout;
  ho.ca_file = options.ca_file;
  ho.ca_mode = httpclient::CAMode::kReplaceSystemRoots;
  if (options.ca_file.empty()) ho.ca_mode = httpclient::CAMode::kAddToSystemRoots;
  ho.max_body_bytes = 256 * 1024;
  ho.max_idle_connections = 2;
  auto http = httpclient::Client::New(std::move(ho));
  if (!http) return http.error().Wrap("acme: client");
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(account_key), std::move(*thumb),
                                            std::move(*http)));
}

Client::Client(ClientOptions options, crypto::Key key, std::string thumbprint,
               std::unique_ptr<httpclient::Client> http)
    : opts_(std::move(options)), key_(std::move(key)), thumbprint_(std::move(thumbprint)), http_(std::move(http)) {}

Client::~Client() = default;

std::string Client::AccountURL() const {
  std::lock_guard lock(mu_);
  return kid_;
}

int Client::BadNonceRetries() const {
  std::lock_guard lock(mu_);
  return bad_nonce_retries_;
}

std::string Client::KeyAuthorization(std::string_view token) const { return StrCat(token, ".", thumbprint_); }

// Nothing notifies the local condition variable and the predicate stays false, so the wait ends by
// time or by a stop request. The result is true only if the full time passed with no stop
// requested.
bool Client::Pause(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d.chrono(), [] { return false; }) && !stop.stop_requested();
}

Status Client::LoadDirectory(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (have_directory_) return Ok();
  }
  // The lock is not held during the request, so two threads may both fetch the directory; the
  // later one stores its URLs over the first's.
  httpclient::Request req;
  req.url = opts_.directory_url;
  req.cancel = stop;
  auto resp = http_->Do(req);
  if (!resp) return resp.error().Wrap("acme: directory");
  if (resp->status != 200) return Error(StrCat("acme: directory: ", resp->StatusLine()));
  auto v = json::Parse(resp->body);
  if (!v || !v->is_object()) return Error("acme: directory: not a JSON object");
  std::string nonce = Text(*v, "newNonce"), account = Text(*v, "newAccount"), order = Text(*v, "newOrder");
  if (nonce.empty() || account.empty() || order.empty()) return Error("acme: directory: missing URLs");
  std::lock_guard lock(mu_);
  new_nonce_ = std::move(nonce);
  new_account_ = std::move(account);
  new_order_ = std::move(order);
  have_directory_ = true;
  return Ok();
}

void Client::KeepNonce(const std::string& nonce) {
  if (nonce.empty() || nonce.size() > 256) return;
  std::lock_guard lock(mu_);
  // A few are plenty: one order uses them one by one.
  if (nonces_.size() < 8) nonces_.push_back(nonce);
}

Result<std::string> Client::Nonce(std::stop_token stop) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      // A nonce is good for one request, so it leaves the pool as it is handed out, the newest
      // first.
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
    url = new_nonce_;
  }
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url;
  req.cancel = stop;
  auto resp = http_->Do(req);
  if (!resp) return resp.error().Wrap("acme: new nonce");
  std::string n = resp->Header("Replay-Nonce");
  if (n.empty()) return Error(StrCat("acme: new nonce: ", resp->StatusLine(), " without Replay-Nonce"));
  return n;
}

Result<Client::Answer> Client::Post(std::string_view url, std::string_view payload, bool use_kid,
                                    std::stop_token stop) {
  if (auto st = LoadDirectory(stop); !st) return st.error();
  // Register passes use_kid as false, since no account URL is known yet; the empty kid then goes
  // to SignJWS.
  std::string kid;
  if (use_kid) {
    kid = AccountURL();
    if (kid.empty()) return Error("acme: no account");
  }
  // The nonce is part of what is signed, so each attempt takes another one and signs again instead
  // of resending the old body.
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce(stop);
    if (!nonce) return nonce.error();
    auto body = SignJWS(key_, kid, *nonce, url, payload);
    if (!body) return body.error();
    httpclient::Request req;
    req.method = "POST";
    req.url = std::string(url);
    req.headers = {{"Content-Type", "application/jose+json"}};
    req.body = std::move(*body);
    req.cancel = stop;
    auto resp = http_->Do(req);
    if (!resp) return resp.error();
    // Kept before the status is looked at, because error answers carry nonces too: after a
    // badNonce refusal the retry can use the one that came with it. It must also precede the move
    // of the response below.
    KeepNonce(resp->Header("Replay-Nonce"));
    Answer a{std::move(*resp), nullptr};
    if (auto v = json::Parse(a.response.body)) a.body = std::move(*v);
    if (a.response.status < 400) return a;
    auto problem = std::make_shared<Problem>();
    problem->type = Clean(Text(a.body, "type"));
    problem->detail = Clean(Text(a.body, "detail"));
    problem->status = a.response.status;
    // Attempts 0 to 9 may loop; a badNonce on attempt 10, the eleventh send, is reported like any
    // other problem.
    if (problem->type == kBadNonce && attempt < kMaxNonceRetries) {
      std::lock_guard lock(mu_);
      ++bad_nonce_retries_;
      continue;
    }
    std::string text = problem->type.empty() ? a.response.StatusLine()
                                             : StrCat(problem->type, ": ", problem->detail, " (", a.response.status, ")");
    return Error::WithDetail(StrCat("acme: ", text), std::move(problem));
  }
}

Status Client::Register(std::string_view email, std::stop_token stop) {
  json::Writer w;
  w.BeginObject();
  w.Field("termsOfServiceAgreed", true);
  if (!email.empty()) {
    w.Key("contact");
    w.BeginArray();
    w.String(StrCat("mailto:", email));
    w.EndArray();
  }
  w.EndObject();
  std::string url;
  // Loaded ahead of Post because the target URL itself comes from the directory.
  if (auto st = LoadDirectory(stop); !st) return st;
  {
    std::lock_guard lock(mu_);
    url = new_account_;
  }
  auto a = Post(url, w.str(), false, stop);
  if (!a) return a.error().Wrap("new account");
  std::string kid = a->response.Header("Location");
  if (kid.empty()) return Error("acme: new account: no Location");
  // A missing status is accepted; one other than valid, such as deactivated, ends the registration
  // before kid_ is set.
  if (const std::string status = Text(a->body, "status"); !status.empty() && status != "valid") {
    return Error(StrCat("acme: new account: account is ", Clean(status)));
  }
  std::lock_guard lock(mu_);
  kid_ = std::move(kid);
  return Ok();
}

namespace {

Order ReadOrder(const json::Value& v, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = Text(v, "status");
  o.authorizations = Texts(v, "authorizations");
  o.finalize = Text(v, "finalize");
  o.certificate = Text(v, "certificate");
  o.error = ProblemText(v);
  return o;
}

Authorization ReadAuthorization(const json::Value& v, std::string url) {
  Authorization a;
  a.url = std::move(url);
  a.status = Text(v, "status");
  if (v.is_object() && v.contains("identifier")) a.identifier = Text(v["identifier"], "value");
  if (v.is_object() && v.contains("challenges") && v["challenges"].is_array()) {
    for (const auto& c : v["challenges"]) {
      Challenge ch{Text(c, "type"), Text(c, "url"), Text(c, "token"), Text(c, "status")};
      if (!ProblemText(c).empty() && a.error.empty()) a.error = ProblemText(c);
      a.challenges.push_back(std::move(ch));
    }
  }
  return a;
}

}  // namespace

Result<Order> Client::NewOrder(std::string_view domain, std::stop_token stop) {
  json::Writer w;
  w.BeginObject();
  w.Key("identifiers");
  w.BeginArray();
  w.BeginObject();
  w.Field("type", "dns");
  w.Field("value", domain);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  if (auto st = LoadDirectory(stop); !st) return st.error();
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = new_order_;
  }
  auto a = Post(url, w.str(), true, stop);
  if (!a) return a.error().Wrap("new order");
  if (a->response.status != 201) return Error(StrCat("acme: new order: ", a->response.StatusLine()));
  // The order's own URL is taken from the Location header, and WaitOrder needs it for polling, so
  // an order without it is refused.
  Order o = ReadOrder(a->body, a->response.Header("Location"));
  if (o.url.empty() || o.finalize.empty() || o.authorizations.empty()) {
    return Error("acme: new order: incomplete order");
  }
  return o;
}

Result<Authorization> Client::GetAuthorization(std::string_view url, std::stop_token stop) {
  // An empty payload is ACME's POST-as-GET, a signed read.
  auto a = Post(url, "", true, stop);
  if (!a) return a.error().Wrap("authorization");
  if (a->response.status != 200) return Error(StrCat("acme: authorization: ", a->response.StatusLine()));
  return ReadAuthorization(a->body, std::string(url));
}

Status Client::Accept(const Challenge& challenge, std::stop_token stop) {
  // The empty JSON object, unlike an empty payload, tells the server to start validating. The
  // outcome is not read from this answer; WaitAuthorization polls for it.
  auto a = Post(challenge.url, "{}", true, stop);
  if (!a) return a.error().Wrap("accept challenge");
  return Ok();
}

Result<Authorization> Client::WaitAuthorization(std::string_view url, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.settle_timeout.chrono();
  Duration next = kFirstPoll;
  for (;;) {
    auto a = Post(url, "", true, stop);
    if (!a) return a.error().Wrap("authorization");
    Authorization az = ReadAuthorization(a->body, std::string(url));
    // Any other status ends the wait, invalid included, so the caller must look at the status.
    if (az.status != "pending" && az.status != "processing") return az;
    Duration wait = RetryAfter(a->response).value_or(next);
    next = next * 2 > kPollCap ? kPollCap : next * 2;
    // Gives up when the next wait would overrun the deadline, not when the deadline arrives. With
    // a 3 s limit, instant answers and no Retry-After, polls fall at 0, 0.25, 0.75 and 1.75 s; the
    // next wait of 2 s would end at 3.75 s, so it stops at 1.75 s.
    if (std::chrono::steady_clock::now() + wait.chrono() > deadline) {
      return Error("acme: authorization: still pending");
    }
    if (!Pause(wait, stop)) return Error("acme: stopped");
  }
}

Result<Order> Client::WaitOrder(std::string_view url, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.settle_timeout.chrono();
  Duration next = kFirstPoll;
  for (;;) {
    auto a = Post(url, "", true, stop);
    if (!a) return a.error().Wrap("order");
    Order o = ReadOrder(a->body, std::string(url));
    if (o.status != "pending" && o.status != "processing") return o;
    // Retry-After overrides this one wait while the doubling goes on underneath, so a later answer
    // without the header falls back to a longer interval.
    Duration wait = RetryAfter(a->response).value_or(next);
    next = next * 2 > kPollCap ? kPollCap : next * 2;
    if (std::chrono::steady_clock::now() + wait.chrono() > deadline) return Error("acme: order: still processing");
    if (!Pause(wait, stop)) return Error("acme: stopped");
  }
}

Result<Order> Client::Finalize(const Order& order, base::ByteView csr_der, std::stop_token stop) {
  json::Writer w;
  w.BeginObject();
  w.Field("csr", base::Base64URLEncode(csr_der));
  w.EndObject();
  auto a = Post(order.finalize, w.str(), true, stop);
  if (!a) return a.error().Wrap("finalize");
  Order o = ReadOrder(a->body, order.url);
  // A server may issue at once, in which case no polling is needed. An unsettled order is polled
  // at its own URL, not at the finalize URL.
  if (o.status == "valid") return o;
  if (o.status == "invalid") return Error(StrCat("acme: finalize: order invalid: ", o.error));
  auto done = WaitOrder(order.url, stop);
  if (!done) return done.error();
  if (done->status != "valid") return Error(StrCat("acme: finalize: order ", Clean(done->status), ": ", done->error));
  return done;
}

Result<std::string> Client::DownloadCertificate(std::string_view url, std::stop_token stop) {
  auto a = Post(url, "", true, stop);
  if (!a) return a.error().Wrap("certificate");
  if (a->response.status != 200) return Error(StrCat("acme: certificate: ", a->response.StatusLine()));
  // Only the marker is looked for; whether the chain fits the domain and key is for CheckLeaf to
  // say.
  if (a->response.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error("acme: certificate: no PEM chain");
  }
  return std::move(a->response.body);
}

}  // namespace kovrin::adapter::acme
