/*
 * Keeps one domain's TLS certificate obtained, cached and served. New loads the account key and a
 * usable cached certificate; after that Maintain, called by the loop in Run, decides whether a
 * renewal is due, Obtain tries the challenge types in turn, TryOrder takes one order from creation
 * to a checked chain, and Install publishes the result. Handshakes and the plain-HTTP handler meet
 * that path only in the state under mu_: the served certificate, the temporary challenge
 * certificate and the HTTP tokens. The mutex is not held during network calls, so serving goes on
 * while an order is under way.
 */
#include "adapter/acme/manager.h"

#include <algorithm>
#include <random>
#include <utility>

#include "adapter/acme/certs.h"
#include "base/net.h"
#include "base/strings.h"

namespace kovrin::adapter::acme {
namespace {

using base::Duration;
using base::StrCat;
using base::Time;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
// The longest the background thread sleeps before it looks again (the wall
// clock may jump).
constexpr Duration kMaxSleep = Duration::Hours(1);

// A DNS name as certificates carry it: lower-case letters, digits and
// hyphens in dot-separated labels of 1 to 63 characters, 253 in all.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (c == '.') {
      // A dot closes a label, which must be non-empty and not end in a hyphen: "a..b" fails with
      // label at 0, "a-.b" on the character before the dot.
      if (label == 0 || d[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && label > 0);
    if (!ok || ++label > 63) return false;
  }
  // The last label has no dot to close it, so it is checked here; a trailing dot leaves label at 0
  // and fails. At least one dot is required, so "localhost" is refused.
  return label > 0 && d.back() != '-' && d.find('.') != std::string_view::npos;
}

std::string DomainFile(std::string_view domain) { return StrCat(domain, ".pem"); }

}  // namespace

// What one successful order hands to Install: the chain together with the private key it was
// issued for. Load fills one from the cache as well, without a challenge.
struct Manager::Issued {
  std::string chain_pem;
  crypto::Key key;
  LeafInfo info;
  std::string challenge;  // the type that proved control; "" when the authorization was still valid
};

Manager::Manager(ManagerOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      cache_(opts_.cache_dir.empty() ? std::string(kDefaultCacheDir) : opts_.cache_dir),
      log_(opts_.logger.With({{"component", "tls"}})) {}

// The background loop uses this object's members, so it has to end before they are destroyed.
Manager::~Manager() { Stop(); }

Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions options) {
  // Lower-casing comes first because ValidDomain refuses capitals, and the result also names the
  // cache file.
  options.domain = base::ToLowerASCII(options.domain);
  if (!ValidDomain(options.domain)) return Error(StrCat("autocert: invalid domain ", base::Quote(options.domain)));
  std::shared_ptr<Manager> m(new Manager(std::move(options)));
  if (auto st = m->Load(); !st) return st.error().Wrap("autocert");
  return m;
}

Status Manager::Load() {
  if (auto st = cache_.Prepare(); !st) return st;
  crypto::Key account;
  auto stored = cache_.Get(kAccountKeyFile);
  if (!stored) return stored.error();
  if (*stored) {
    auto k = KeyFromPEM(**stored);
    // Wiped before the parse result is looked at, so the PEM text is cleared on the error path
    // too.
    crypto::Wipe(**stored);
    if (!k) return k.error().Wrap(StrCat("account key ", cache_.dir(), "/", kAccountKeyFile));
    account = std::move(*k);
  } else {
    auto k = crypto::GenerateP256Key();
    if (!k) return k.error();
    auto pem = KeyToPEM(*k);
    if (!pem) return pem.error();
    // A new account key has to reach the cache before it is used; if the write fails, New fails,
    // rather than registering an account whose key would be lost at exit.
    auto st = cache_.Put(kAccountKeyFile, *pem);
    crypto::Wipe(*pem);
    if (!st) return st;
    account = std::move(*k);
  }
  auto client = Client::New(opts_.client, std::move(account));
  if (!client) return client.error();
  client_ = std::move(*client);

  // A cached certificate that is still valid serves at once; one that is
  // damaged or for another key or name is ignored and replaced.
  auto cached = cache_.Get(DomainFile(opts_.domain));
  // Failing to read the cache fails New, whereas unusable contents further down only cause a
  // warning and leave the certificate to be ordered anew.
  if (!cached) return cached.error();
  if (*cached) {
    Issued is;
    auto key = KeyFromPEM(**cached);
    // The file holds the key first, so the chain is everything from the first certificate marker
    // on.
    const size_t at = (*cached)->find("-----BEGIN CERTIFICATE-----");
    Status ok = key ? Ok() : Status(key.error());
    if (ok && at == std::string::npos) ok = Error("no certificate");
    if (ok) {
      is.key = std::move(*key);
      is.chain_pem = (*cached)->substr(at);
      auto info = CheckLeaf(is.chain_pem, opts_.domain, is.key);
      if (!info) ok = info.error();
      if (ok) is.info = *info;
    }
    crypto::Wipe(**cached);
    // A certificate counts as expired from the very instant of not_after. One that is merely due
    // for renewal is still installed and serves until Maintain replaces it.
    if (ok && !clock_.Now().Before(is.info.not_after)) ok = Error("expired");
    // It came from the cache, so it is not written back.
    if (ok) ok = Install(is, false);
    if (ok) {
      log_.Info("acme_certificate_cached",
                {{"domain", opts_.domain}, {"not_after", is.info.not_after.RFC3339()}});
    } else {
      log_.Warn("acme_cache_unusable", {{"domain", opts_.domain}, {"error", ok.error().message()}});
    }
  }
  return Ok();
}

std::shared_ptr<const httpapi::ServerCertificate> Manager::Certificate(std::string_view server_name,
                                                                       bool acme_tls) {
  // A null result means no certificate for this handshake. The returned shared pointer keeps the
  // certificate alive for its user even if Install swaps in another meanwhile.
  if (!base::EqualFoldASCII(server_name, opts_.domain)) return nullptr;
  std::lock_guard lock(mu_);
  return acme_tls ? alpn_cert_ : cert_;
}

httpapi::Response Manager::ServeHTTP(const httpapi::Request& req) const {
  if (req.path.starts_with(kChallengePrefix)) {
    std::string host = req.host;
    // The port is dropped when there is one; a host that does not split is compared as it stands.
    if (auto hp = base::SplitHostPort(host)) host = hp->Host;
    if (!base::EqualFoldASCII(host, opts_.domain)) return httpapi::Response::Text(403, "host not allowed");
    const std::string token = req.path.substr(kChallengePrefix.size());
    std::string answer;
    {
      std::lock_guard lock(mu_);
      auto it = http_tokens_.find(token);
      if (it == http_tokens_.end()) return httpapi::Response::Text(404, "unknown challenge token");
      answer = it->second;
    }
    httpapi::Response r;
    r.headers.Set("Content-Type", "text/plain");
    r.body = std::move(answer);
    return r;
  }
  if ((req.method != "GET" && req.method != "HEAD") || req.host.empty()) {
    return httpapi::Response::Text(400, "Use HTTPS");
  }
  std::string host = req.host;
  // "example.org:8080" becomes "example.org:443"; a host without a port is kept unchanged.
  if (auto hp = base::SplitHostPort(host)) host = base::JoinHostPort(hp->Host, "443");
  std::string target = req.raw_path.empty() ? "/" : req.raw_path;
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  httpapi::Response r;
  r.status = 302;
  r.headers.Set("Location", StrCat("https://", host, target));
  return r;
}

// Builds the servable certificate before touching shared state, so a chain and key that do not
// load leave the current one in place. A failed cache write is only logged: the new certificate
// still serves, but a restart would not find it.
Status Manager::Install(const Issued& issued, bool store) {
  auto key_pem = KeyToPEM(issued.key);
  if (!key_pem) return key_pem.error();
  auto sc = httpapi::NewServerCertificate(issued.chain_pem, *key_pem);
  if (!sc) {
    crypto::Wipe(*key_pem);
    return sc.error();
  }
  if (store) {
    // Key first, then the chain, in one file: they are replaced together.
    std::string file = *key_pem + issued.chain_pem;
    auto st = cache_.Put(DomainFile(opts_.domain), file);
    crypto::Wipe(file);
    if (!st) log_.Error("acme_cache_write_failed", {{"domain", opts_.domain}, {"error", st.error().message()}});
  }
  crypto::Wipe(*key_pem);
  std::lock_guard lock(mu_);
  cert_ = std::move(*sc);
  // Changed under the same lock as cert_, so whoever sees the new generation also gets the new
  // certificate.
  current_.generation++;
  current_.not_before = issued.info.not_before;
  current_.not_after = issued.info.not_after;
  current_.chain_pem = issued.chain_pem;
  cv_.notify_all();
  return Ok();
}

Manager::Snapshot Manager::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool Manager::WaitForGeneration(uint64_t generation, Duration timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a generation already reached returns true at once.
  return cv_.wait_for(lock, timeout.chrono(), [&] { return current_.generation >= generation; });
}

int Manager::OrdersCreated() const {
  std::lock_guard lock(mu_);
  return orders_;
}

int Manager::BadNonceRetries() const { return client_->BadNonceRetries(); }

// Reads current_, so the caller must hold mu_; both Maintain and Run do.
Time Manager::RenewAt() const {
  // With a third of the lifetime left.
  const Duration life = current_.not_after.Sub(current_.not_before);
  // A 90-day certificate is due 30 days before not_after, that is on day 60.
  return current_.not_after.Add(-Duration::Nanoseconds(life.Nanoseconds() / 3));
}

void Manager::Start() {
  (void)thread_.Start([this](std::stop_token st) { Run(st); });
}

void Manager::Stop() { thread_.Stop(); }

void Manager::Kick() {
  std::lock_guard lock(mu_);
  // The flag stays set until Run's wait consumes it, so a kick that arrives during a pass is not
  // lost.
  kicked_ = true;
  cv_.notify_all();
}

Result<bool> Manager::Maintain(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block, before the slow order begins; handshakes keep getting the old
    // certificate until Install.
    if (cert_ != nullptr && clock_.Now().Before(RenewAt())) return false;
  }
  auto issued = Obtain(stop);
  if (!issued) return issued.error();
  if (auto st = Install(*issued, true); !st) return st.error();
  log_.Info("acme_certificate_obtained", {{"domain", opts_.domain},
                                          {"challenge", issued->challenge},
                                          {"not_after", issued->info.not_after.RFC3339()}});
  return true;
}

void Manager::Run(std::stop_token stop) {
  Duration backoff = opts_.retry_first;
  std::mt19937_64 rng(std::random_device{}());
  while (!stop.stop_requested()) {
    auto done = Maintain(stop);
    if (stop.stop_requested()) return;
    Duration wait;
    if (done) {
      backoff = opts_.retry_first;
      std::lock_guard lock(mu_);
      // A certificate that is due again at once (a clock far ahead of the
      // authority's, a very short lifetime) must not make the loop spin.
      wait = std::max(std::min(RenewAt().Sub(clock_.Now()), kMaxSleep), opts_.retry_first);
    } else {
      // A little jitter, so that gateways that failed together do not all
      // come back at the same moment.
      const auto spread = static_cast<uint64_t>(std::max<int64_t>(1, backoff.Nanoseconds() / 10));
      wait = backoff + Duration::Nanoseconds(static_cast<int64_t>(rng() % spread));
      log_.Warn("acme_certificate_failed",
                {{"domain", opts_.domain}, {"error", done.error().message()}, {"retry_in", wait.String()}});
      // Doubled after the wait is computed, so with the default options the waits before jitter
      // run 1, 2, 4, 8, 16, 32 and then 60 minutes.
      backoff = std::min(backoff * 2, opts_.retry_max);
    }
    std::unique_lock lock(mu_);
    // Ends on a timeout, a kick or a stop request. The notification from Install does not end it,
    // because the predicate looks only at kicked_.
    cv_.wait_for(lock, stop, wait.chrono(), [&] { return kicked_; });
    kicked_ = false;
  }
}

Result<Manager::Issued> Manager::Obtain(std::stop_token stop) {
  // Set only after success, so a failed registration is tried again on the next pass.
  if (!registered_) {
    if (auto st = client_->Register(opts_.email, stop); !st) return st.error();
    registered_ = true;
  }
  Error last("no challenge type to try");
  for (const std::string& type : opts_.challenges) {
    auto r = TryOrder(type, stop);
    // The first challenge type that works ends the search. Otherwise the caller gets the error of
    // the last attempt, or the initial text when the list is empty.
    if (r) return r;
    last = r.error();
    if (stop.stop_requested()) break;
    log_.Warn("acme_order_failed", {{"domain", opts_.domain}, {"challenge", type}, {"error", last.message()}});
  }
  return last;
}

// Each call creates its own order, so a challenge that failed in one attempt does not carry its
// order into the next type's attempt.
Result<Manager::Issued> Manager::TryOrder(std::string_view type, std::stop_token stop) {
  auto order = client_->NewOrder(opts_.domain, stop);
  if (!order) return order.error();
  {
    std::lock_guard lock(mu_);
    ++orders_;
  }
  Issued out;
  for (const std::string& url : order->authorizations) {
    auto az = client_->GetAuthorization(url, stop);
    if (!az) return az.error();
    // The authority still accepts an earlier proof for this name; no challenge is run and
    // out.challenge may stay empty.
    if (az->status == "valid") continue;
    if (az->status != "pending") return Error(StrCat("acme: authorization is ", az->status));
    auto ch = std::find_if(az->challenges.begin(), az->challenges.end(),
                           [&](const Challenge& c) { return c.type == type; });
    if (ch == az->challenges.end()) return Error(StrCat("acme: challenge ", type, " not offered"));
    const std::string key_auth = client_->KeyAuthorization(ch->token);

    // Answer the challenge for as long as it is checked, and no longer.
    if (type == kTLSALPN01) {
      auto key = crypto::GenerateP256Key();
      if (!key) return key.error();
      auto cert = MakeALPNCertificate(*key, opts_.domain, key_auth, clock_.Now());
      if (!cert) return cert.error();
      auto key_pem = KeyToPEM(*key);
      if (!key_pem) return key_pem.error();
      auto sc = httpapi::NewServerCertificate(*cert, *key_pem);
      if (!sc) return sc.error();
      std::lock_guard lock(mu_);
      // The answer must be in place before Accept, since the server may check as soon as it is
      // told. The lock ends with this branch, so handshakes can fetch the certificate during the
      // wait.
      alpn_cert_ = std::move(*sc);
    } else if (type == kHTTP01) {
      std::lock_guard lock(mu_);
      http_tokens_[ch->token] = key_auth;
    } else {
      return Error(StrCat("acme: challenge ", type, " not supported"));
    }
    auto answered = client_->Accept(*ch, stop);
    Result<Authorization> settled = answered ? client_->WaitAuthorization(url, stop) : Result<Authorization>(answered.error());
    {
      std::lock_guard lock(mu_);
      // Removed before the outcome is examined, so a refusal, a timeout or a stop leaves no
      // challenge answer behind.
      alpn_cert_.reset();
      http_tokens_.erase(ch->token);
    }
    if (!settled) return settled.error();
    if (settled->status != "valid") {
      return Error(StrCat("acme: authorization ", settled->status, ": ", settled->error));
    }
    out.challenge = std::string(type);
  }
  auto ready = client_->WaitOrder(order->url, stop);
  if (!ready) return ready.error();
  if (ready->status != "ready" && ready->status != "valid") {
    return Error(StrCat("acme: order is ", ready->status, ": ", ready->error));
  }
  // Every order gets a fresh key, separate from the account key.
  auto key = crypto::GenerateP256Key();
  if (!key) return key.error();
  Order done = *ready;
  if (ready->status == "ready") {
    auto csr = MakeCSR(*key, opts_.domain);
    if (!csr) return csr.error();
    auto fin = client_->Finalize(*ready, *csr, stop);
    if (!fin) return fin.error();
    done = *fin;
  } else {
    // An order that is already valid has a certificate for some other key, which would be useless
    // with the one just generated.
    return Error("acme: order was finalized elsewhere");
  }
  auto chain = client_->DownloadCertificate(done.certificate, stop);
  if (!chain) return chain.error();
  // The chain is checked against the domain and the new key before it can reach Install and
  // replace a working certificate.
  auto info = CheckLeaf(*chain, opts_.domain, *key);
  if (!info) return info.error().Wrap("acme: issued");
  out.chain_pem = std::move(*chain);
  out.key = std::move(*key);
  out.info = *info;
  return out;
}

}  // namespace kovrin::adapter::acme
