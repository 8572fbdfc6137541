/*
 * Seals notices, posts them to the push relay and tracks the gateway's standing there. The public
 * send methods each fill a RelayRequest and a clear notice and hand both to Send, which seals and
 * encodes them once, then repeats Attempt until the push is done or no longer worth trying.
 * Attempt and CheckApproval turn HTTP answers into the state that State and Detail report. Token,
 * state and detail share mu_, and Token copies the credential out so that no exchange runs under
 * the lock. Hooks and keys are read without it, so they must be set before the first send.
 */
#include "adapter/push/relay.h"

#include <shared_mutex>

#include "adapter/push/approval_body.h"
#include "adapter/push/seal.h"
#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/reader.h"

namespace kovrin::adapter::push {
namespace {

// Also caps the connect time in RelayTransport: a client asking for 15 s in all still gets only 10
// s to connect.
constexpr Duration kExchangeTimeout = Duration::Seconds(10);
constexpr Duration kNoExpiryDeadline = Duration::Seconds(30);
constexpr Duration kFirstWait = Duration::Milliseconds(250);
// Enough for a short status word. A body cut here no longer parses, so StatusWord gives an empty
// word and the HTTP status alone decides.
constexpr size_t kMaxAnswerBytes = 4096;
constexpr size_t kMaxArchiveBytes = 8 * 1024 * 1024;
constexpr int64_t kDefaultArchiveLimit = 200;
constexpr int64_t kMaxArchiveLimit = 500;

// Rejects control bytes, CR and LF above all, since those would end the header line the token is
// put in. Tab is refused too; an empty text and bytes from 0x80 up pass.
bool IsFieldValue(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20 without this
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// localhost, 127/8 or ::1; an IPv4-mapped address is not taken for one.
bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  const auto ip = base::ParseIP(host);
  return ip && !ip->Is4In6() && ip->IsLoopback();
}

// The host of an http(s) URL: after the scheme and any user information, a
// bracketed IPv6 literal or the text up to the port; empty for text that is
// no such URL.
std::string_view URLHost(std::string_view url) {
  const auto authority = base::SplitURLAuthority(url);
  const auto host = authority ? base::SplitURLHost(authority->HostPort) : std::nullopt;
  // An empty host is no loopback host, so CheckRelayURL refuses an http URL that cannot be split.
  return host ? host->Host : std::string_view();
}

// The short word the relay puts in "status"; empty when the answer is no
// JSON object with one.
std::string StatusWord(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  auto it = v->find("status");
  return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One archived record as the relay sends it. ID and Day serve only to name a record in the log;
// what the caller gets comes from opening SealedB64.
struct ArchiveEntry {
  int64_t ID = 0;
  std::string Day;
  std::string SealedB64;
};
void ReadJSON(json::ObjectReader& r, ArchiveEntry& e) {
  r.Field("id", e.ID);
  r.Field("day", e.Day);
  r.Field("sealed_b64", e.SealedB64);
}
struct ArchiveAnswer {
  std::vector<ArchiveEntry> Records;
  int64_t NextAfter = 0;
};
void ReadJSON(json::ObjectReader& r, ArchiveAnswer& a) {
  r.Field("records", a.Records);
  r.Field("next_after", a.NextAfter);
}

// The members are written in sorted order by hand. All four parameters have the same type and
// follow the output order, not that of the public functions, so a swapped argument would still
// compile.
std::string Notice(std::string_view body, std::string_view kind, std::string_view title, std::string_view type) {
  json::Writer w;
  w.BeginObject();
  w.Field("body", body);
  w.Field("kind", kind);
  w.Field("title", title);
  w.Field("type", type);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string AdminNoticeJSON(std::string_view kind, std::string_view title, std::string_view body) {
  return Notice(body, kind, title, "admin_notify");
}

// For title "T" and body "B" this gives
// {"body":"B","kind":"web_action","title":"T","type":"web_action"}.
std::string WebActionNoticeJSON(std::string_view title, std::string_view body) {
  return Notice(body, "web_action", title, "web_action");
}

const Error& ErrNoStatusEndpoint() {
  // Built once, on first use, even when threads race for it; the reference stays valid after the
  // call.
  static const Error e = Error::Sentinel("push relay: this relay has no status endpoint", base::ErrorKind::kNotFound);
  return e;
}

Status CheckRelayURL(std::string_view url) {
  if (base::ToLowerASCII(url.substr(0, 8)) == "https://") return Ok();
  if (base::ToLowerASCII(url.substr(0, 7)) == "http://" && IsLoopbackHost(URLHost(url))) return Ok();
  return Error::Of(base::ErrorKind::kInvalid, "push relay: url must use https");
}

Result<std::unique_ptr<httpclient::Client>> RelayTransport(const std::string& ca_file, Duration timeout) {
  if (!ca_file.empty()) {
    // Read only to report an unreadable file with its cause; the content is dropped and the client
    // gets the path.
    if (auto pem = base::ReadFile(ca_file); !pem) return pem.error().Wrap("push relay: read ca_cert");
  }
  auto c = httpclient::Client::New({.timeout = timeout,
                                    .connect_timeout = std::min(timeout, kExchangeTimeout),
                                    .ca_file = ca_file,
                                    .ca_mode = httpclient::CAMode::kAddToSystemRoots,
                                    .prefer_http2 = true});
  // Only this error is reworded to name the file; other errors of the client go to the caller as
  // they are.
  if (!c && c.error().Is(httpclient::ErrNoUsableCertificate())) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("push relay: ca_cert ", ca_file, " holds no usable certificate"));
  }
  return c;
}

void WriteJSON(json::Writer& w, const RelayRequest& r) {
  w.BeginObject();
  w.Field("device_token", r.DeviceToken);
  w.Field("sandbox", r.Sandbox);
  w.Field("kind", r.Kind);
  w.FieldOmitEmpty("collapse_id", r.CollapseID);
  w.FieldOmitEmpty("expires_at", r.ExpiresAt);
  w.FieldOmitEmpty("ciphertext_b64", r.CiphertextB64);
  w.FieldOmitEmpty("audit_b64", r.AuditB64);
  w.EndObject();
}

// log_ is built from o_, which works because the class declares o_ before log_: members are
// initialised in declaration order, whatever this list says.
RelaySender::RelaySender(std::string url, RelayOptions options)
    : url_(std::move(url)), o_(std::move(options)), log_(o_.Logger.With({{"component", "push_relay"}})) {
  // A null clock or an empty Sleep gets a default here, so the send path can use both without a
  // test.
  if (o_.Clock == nullptr) o_.Clock = &base::SystemClock();
  if (!o_.Sleep) o_.Sleep = [](Duration d) { std::this_thread::sleep_for(d.chrono()); };
}

// gone_task_ is the last member declared and so the first destroyed: its thread is joined while
// the other members still exist. A member added after it would be gone before the hook has ended.
RelaySender::~RelaySender() = default;

Result<std::unique_ptr<RelaySender>> NewRelay(std::string url, std::string auth_token, std::string ca_file,
                                             RelayOptions options) {
  url = std::string(base::TrimRightChar(url, '/'));
  if (auto st = CheckRelayURL(url); !st) return st.error();
  auto http = RelayTransport(ca_file, kExchangeTimeout);
  if (!http) return http.error();
  // The constructor is private and open only to this friend, so std::make_unique cannot be used.
  std::unique_ptr<RelaySender> s(new RelaySender(std::move(url), std::move(options)));
  s->http_ = std::move(*http);
  // No lock is needed: no other thread knows the sender yet.
  s->auth_token_ = std::move(auth_token);
  return s;
}

// Each attempt reads the token afresh, so a push already waiting for its next try goes on with the
// new one.
void RelaySender::SetAuthToken(std::string token) {
  std::unique_lock lock(mu_);
  auth_token_ = std::move(token);
}

// Returns a copy, so the caller can use it after the lock is released.
std::string RelaySender::Token() const {
  std::shared_lock lock(mu_);
  return auth_token_;
}

void RelaySender::SetState(std::string_view state) {
  std::unique_lock lock(mu_);
  auth_state_ = std::string(state);
}

std::string RelaySender::State() const {
  std::shared_lock lock(mu_);
  // The missing credential outweighs what was learnt: after Retire the answer is "unregistered"
  // even if auth_state_ still holds "active".
  if (auth_token_.empty()) return std::string(kRelayUnregistered);
  return auth_state_.empty() ? std::string(kRelayAwaitingApproval) : auth_state_;
}

std::string RelaySender::Detail() const {
  std::shared_lock lock(mu_);
  return detail_;
}

bool RelaySender::Enabled() const {
  std::shared_lock lock(mu_);
  return !url_.empty() && !auth_token_.empty();
}

// Without a token Enabled turns false and a new send stops at the first test in Send. A later
// SetAuthToken does not take retired_ back.
void RelaySender::Retire() {
  std::unique_lock lock(mu_);
  retired_ = true;
  auth_token_.clear();
}

bool RelaySender::Retired() const {
  std::shared_lock lock(mu_);
  return retired_;
}

void RelaySender::SendApprovalPush(std::string_view device_token, port::ApprovalPushPayload payload,
                                   std::optional<bool> sandbox) {
  if (device_token.empty()) return;
  const SignedApprovalBody body = BuildSignedApprovalBody(gateway_key_, log_, payload, *o_.Clock);
  RelayRequest req;
  req.DeviceToken = std::string(device_token);
  req.Sandbox = sandbox.value_or(false);
  req.Kind = "approval";
  // Send hands this id and the audit record's CurrentStep to the pending lookup before a retry, so
  // both must be filled even when no audit key is set.
  req.CollapseID = payload.RequestID;
  // A zero time leaves Expiry empty: "expires_at" is then left out and the retries end after
  // kNoExpiryDeadline.
  if (!payload.ExpiresAt.IsZero()) req.Expiry = payload.ExpiresAt;
  req.Audit.Kind = "approval";
  req.Audit.RequestID = payload.RequestID;
  req.Audit.SentAt = o_.Clock->Now().UTC();
  req.Audit.Requester = payload.Requester;
  req.Audit.TargetHost = payload.TargetHost;
  req.Audit.TargetUser = payload.TargetUser;
  req.Audit.CurrentStep = payload.CurrentStep;
  Send(device_token, std::move(req), body.JSON);
}

void RelaySender::SendAdminNotify(std::string_view device_token, bool sandbox, std::string_view kind,
                                  std::string_view title, std::string_view body) {
  if (device_token.empty()) return;
  RelayRequest req;
  req.DeviceToken = std::string(device_token);
  req.Sandbox = sandbox;
  // The relay sees just "admin"; the caller's own kind travels inside the sealed notice and the
  // sealed audit record.
  req.Kind = "admin";
  req.Audit.Kind = std::string(kind);
  req.Audit.SentAt = o_.Clock->Now().UTC();
  req.Audit.Title = std::string(title);
  req.Audit.Message = std::string(body);
  Send(device_token, std::move(req), AdminNoticeJSON(kind, title, body));
}

void RelaySender::SendWebActionPush(std::string_view device_token, bool sandbox, std::string_view action_id,
                                    std::string_view title, std::string_view body) {
  if (device_token.empty()) return;
  RelayRequest req;
  req.DeviceToken = std::string(device_token);
  req.Sandbox = sandbox;
  // Sent as "admin" too, so the pending lookup, which Send asks for approvals only, does not cut
  // its retries short.
  req.Kind = "admin";
  req.CollapseID = std::string(action_id);
  req.Audit.Kind = "web_action";
  req.Audit.RequestID = std::string(action_id);
  req.Audit.SentAt = o_.Clock->Now().UTC();
  req.Audit.Title = std::string(title);
  req.Audit.Message = std::string(body);
  Send(device_token, std::move(req), WebActionNoticeJSON(title, body));
}

void RelaySender::Send(std::string_view device_token, RelayRequest req, const std::string& notice) {
  // Tested before any sealing, so a gateway without a credential does no key lookup and costs the
  // relay no request.
  if (Token().empty()) {
    log_.Warn("relay_awaiting_approval",
              {{"kind", req.Kind},
               {"note", "this gateway has registered with the relay but Harbrane has not approved it yet; the "
                        "notification was not sent"}});
    return;
  }
  // The notice goes sealed to the phone's key or not at all: never in clear.
  if (pub_key_for_) {
    // A failed lookup or a failed seal is logged, and an empty key is passed over silently. In
    // these cases the push still goes out, without "ciphertext_b64".
    auto key = pub_key_for_(device_token);
    if (!key) {
      log_.Error("relay_seal_failed", {{"token", ShortToken(device_token)}, {"error", key.error()}});
    } else if (!key->empty()) {
      auto sealed = SealForDevice(*key, base::AsBytes(notice));
      if (sealed) {
        req.CiphertextB64 = base::Base64Encode(*sealed);
      } else {
        log_.Error("relay_seal_failed", {{"token", ShortToken(device_token)}, {"error", sealed.error()}});
      }
    }
  }
  if (req.Expiry) req.ExpiresAt = req.Expiry->UTC().RFC3339();
  // The archive copy is an extra: if it cannot be sealed, the phone still gets its push.
  if (audit_key_) {
    auto sealed = audit_key_->Seal(req.Audit);
    if (sealed) {
      req.AuditB64 = base::Base64Encode(*sealed);
    } else {
      log_.Error("relay_audit_seal_failed", {{"error", sealed.error()}});
    }
  }
  // Encoded once, so a retry repeats the same bytes, ciphertext and audit copy included.
  const std::string body = json::Encode(req);

  const Time deadline = req.Expiry ? *req.Expiry : o_.Clock->Now().Add(kNoExpiryDeadline);
  // An approval settled meanwhile (decided, expired, or moved to another
  // step) needs no more tries.
  auto settled = [&](int attempt) {
    // Only approvals can settle, and without a lookup they count as still pending. The step
    // matters as well as the id: a request that has moved on to its next step makes this push
    // stale.
    if (req.Kind != "approval" || !still_pending_ || still_pending_(req.CollapseID, req.Audit.CurrentStep)) {
      return false;
    }
    log_.Debug("relay_retry_dropped", {{"request_id", req.CollapseID}, {"attempt", attempt}});
    return true;
  };
  Duration wait = kFirstWait;
  for (int attempt = 1;; ++attempt) {
    if (!Attempt(device_token, body, attempt)) return;
    // Looks at when the next try would start, not at the present time. With a 30 s deadline and
    // attempts that fail at once, tries start at 0, 0.25, 0.75, 1.75, 3.75, 7.75 and 15.75 s; the
    // next wait of 16 s would end at 31.75 s, so the seventh is the last.
    if (o_.Clock->Now().Add(wait).After(deadline)) return;
    // Asked on both sides of the sleep: before it to save a useless wait, after it to catch a
    // decision made meanwhile.
    if (settled(attempt)) return;
    o_.Sleep(wait);
    if (settled(attempt)) return;
    wait = wait * 2;
  }
}

bool RelaySender::Attempt(std::string_view device_token, const std::string& body, int attempt) {
  const std::string token = Token();
  // A token that cannot go into a header will not improve with time, so this ends the push instead
  // of asking for a retry.
  if (!IsFieldValue(token)) {
    log_.Error("relay_request_build_failed", {{"error", "the relay credential is not a header value"}});
    return false;
  }
  httpclient::Request r;
  r.method = "POST";
  r.url = StrCat(url_, "/v1/push");
  r.headers = {{"authorization", StrCat("Bearer ", token)}, {"content-type", "application/json"}};
  r.body = body;
  r.max_body_bytes = kMaxAnswerBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;
  auto resp = http_->Do(r);
  if (!resp) {
    log_.Warn("relay_unreachable", {{"attempt", attempt}, {"error", resp.error()}});
    return true;
  }
  const std::string word = StatusWord(resp->body);
  const int code = resp->status;
  // An answer other than 401 or 403 shows that the credential was accepted, even if this push
  // failed: a 429 or 503 also sets "active".
  if (code != 401 && code != 403) SetState(kRelayActive);
  switch (code) {
    case 200:
      return false;
    // Not retried, since the next try would send the same body.
    case 400:
      log_.Error("relay_push_refused", {{"token", ShortToken(device_token)},
                                        {"status", word},
                                        {"hint", "check the per-device sandbox flag and the relay's bundle id"}});
      return false;
    case 401:
    case 403:
      SetState(kRelayAwaitingApproval);
      log_.Error("relay_auth_rejected",
                 {{"status", word},
                  {"hint", "either Harbrane has not approved this gateway yet, or the auth_token is wrong or revoked"}});
      return false;
    case 410:
      // The word decides, not the code alone: a 410 with another word, or with an unreadable body,
      // leaves the device token in use. The hook runs in the sending thread with mu_ free, so it
      // may call the sender.
      if (word == "unregistered" && on_unregistered_) {
        log_.Info("relay_token_retired", {{"token", ShortToken(device_token)}});
        on_unregistered_(device_token);
      }
      return false;
    case 413:
      log_.Error("relay_payload_too_large", {{"token", ShortToken(device_token)}});
      return false;
    // These four count as passing trouble and, with a failed exchange, are the only outcomes that
    // lead to another attempt.
    case 429:
    case 502:
    case 503:
    case 504:
      log_.Warn("relay_retrying", {{"attempt", attempt}, {"code", code}, {"status", word}});
      return true;
    // Kept apart from 502 to 504: the cause is taken to be the relay's setup, which a retry within
    // seconds would not mend.
    case 500:
      log_.Error("relay_misconfigured",
                 {{"status", word},
                  {"hint", "the relay's own Apple key is wrong or expired; notify whoever operates it"}});
      return false;
    default:
      log_.Warn("relay_unexpected_status", {{"code", code}, {"status", word}});
      return false;
  }
}

void RelaySender::StartGone() {
  // The flag is spent by the first call even when no hook is set, so a hook set later would not
  // run. The thread works on its own copy of the hook.
  std::call_once(gone_once_, [this] {
    if (on_gone_) gone_task_ = std::jthread([hook = on_gone_] { hook(); });
  });
}

Result<bool> RelaySender::CheckApproval(std::stop_token cancel) {
  const std::string token = Token();
  if (token.empty()) return false;
  httpclient::Request r;
  r.url = StrCat(url_, "/v1/status");
  r.headers = {{"authorization", StrCat("Bearer ", token)}};
  r.max_body_bytes = kMaxAnswerBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;
  r.cancel = std::move(cancel);
  auto resp = http_->Do(r);
  if (!resp) return resp.error().Wrap("push relay");
  if (resp->status == 200) {
    // State and detail change under one lock, so a refusal word from an earlier check does not
    // outlive the approval.
    std::unique_lock lock(mu_);
    auth_state_ = std::string(kRelayActive);
    detail_.clear();
    return true;
  }
  if (resp->status == 401 || resp->status == 403) {
    const std::string word = StatusWord(resp->body);
    bool gone = false;
    {
      std::unique_lock lock(mu_);
      // Only the word "unknown" means removal. An empty word, as from a body that does not parse,
      // falls to the other branch and counts as awaiting approval, so a garbled answer cannot set
      // off the gone hook.
      if (word == "unknown") {
        auth_state_ = std::string(kRelayRemoved);
        detail_.clear();
        gone = true;
      } else {
        auth_state_ = std::string(kRelayAwaitingApproval);
        detail_ = word == "pending" || word == "disabled" ? word : std::string();
      }
    }
    // Started after the lock's scope has ended, so the hook's thread need not wait for this one
    // when it calls State or Retire.
    if (gone) StartGone();
    return false;
  }
  // From here on state and detail stay as they were: these answers say nothing about the gateway's
  // standing.
  if (resp->status == 404) return ErrNoStatusEndpoint();
  return Error::Of(base::ErrorKind::kUnavailable, StrCat("push relay: status answered ", resp->StatusLine()));
}

Status RelaySender::Withdraw(std::stop_token cancel) {
  const std::string token = Token();
  if (token.empty()) return Ok();
  httpclient::Request r;
  r.method = "POST";
  r.url = StrCat(url_, "/v1/withdraw");
  r.headers = {{"authorization", StrCat("Bearer ", token)}};
  r.max_body_bytes = kMaxAnswerBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;
  r.cancel = std::move(cancel);
  auto resp = http_->Do(r);
  if (!resp) return resp.error().Wrap("push relay");
  // A relay that no longer takes the token has nothing left to withdraw.
  if (resp->status == 200 || resp->status == 401) return Ok();
  return Error::Of(base::ErrorKind::kUnavailable, StrCat("push relay: withdraw answered ", resp->StatusLine()));
}

Result<ArchivePage> RelaySender::FetchArchive(std::string_view from, int64_t after, int64_t limit) {
  if (!audit_key_) {
    return Error::Of(base::ErrorKind::kUnavailable,
                     "push relay: no audit key configured, so nothing was ever archived");
  }
  // Replaced by the default, not clamped: 501 asks for 200 records, not 500.
  if (limit < 1 || limit > kMaxArchiveLimit) limit = kDefaultArchiveLimit;
  httpclient::Request r;
  // The day text comes from the caller and is escaped, so a "&" in it cannot start another
  // parameter; the two numbers need no escaping.
  r.url = StrCat(url_, "/v1/audit?from=", base::QueryEscape(from), "&after=", after, "&limit=", limit);
  r.headers = {{"authorization", StrCat("Bearer ", Token())}};
  r.max_body_bytes = kMaxArchiveBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;  // a longer page fails to decode
  auto resp = http_->Do(r);
  if (!resp) return resp.error().Wrap("push relay: fetch archive");
  if (resp->status != 200) {
    return Error::Of(base::ErrorKind::kUnavailable, StrCat("push relay: fetch archive: ", resp->StatusLine()));
  }
  auto page = json::Decode<ArchiveAnswer>(resp->body);
  if (!page) return page.error().Wrap("push relay: decode archive");
  ArchivePage out;
  // The cursor is the relay's own, not taken from the records kept. A page whose records are all
  // skipped below still moves the caller on, so empty Records do not mean the archive has ended.
  out.NextAfter = page->NextAfter;
  for (const ArchiveEntry& e : page->Records) {
    auto sealed = base::Base64Decode(e.SealedB64);
    if (!sealed) {
      log_.Warn("archive_record_not_base64", {{"id", e.ID}});
      continue;
    }
    auto rec = audit_key_->Open(*sealed);
    if (!rec) {
      log_.Warn("archive_record_will_not_open", {{"id", e.ID}, {"day", e.Day}, {"error", rec.error()}});
      continue;
    }
    out.Records.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace kovrin::adapter::push
