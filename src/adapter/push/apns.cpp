/*
 * Sends alert pushes to Apple's push service over HTTP/2. New checks the settings and loads the
 * P-256 signing key; without complete settings it returns a sender that has neither key nor
 * client. The three Send methods each build a JSON payload and pass it to Deliver, which adds the
 * provider token, posts once and judges the answer. The provider token is cached and shared by
 * deliveries under mu_. Failures to deliver are logged, not returned to the caller.
 */
#include "adapter/push/apns.h"

#include "adapter/push/approval_body.h"
#include "base/bytes.h"
#include "base/files.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "json/reader.h"

namespace kovrin::adapter::push {
namespace {

// Apple accepts a provider token for up to an hour, so renewing at half that leaves room for clock
// differences.
constexpr Duration kProviderTokenLife = Duration::Minutes(30);
// Apple refuses provider tokens renewed faster than this.
constexpr Duration kProviderTokenMinAge = Duration::Minutes(20);
constexpr Duration kExchangeTimeout = Duration::Seconds(10);
// Apple's error answers are small JSON objects; more is not read.
constexpr size_t kMaxAnswerBytes = 16 * 1024;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refuses control characters, since a line break would end the header early. Without the unsigned
// cast, bytes from 0x80 up would be negative where char is signed, and so refused as well.
bool IsFieldValue(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void WriteAlert(json::Writer& w, std::string_view title, std::string_view body) {
  w.Key("alert");
  w.BeginObject();
  w.Field("title", title);
  w.Field("body", body);
  w.EndObject();
}

// The "aps" of admin notices and console-action pushes.
void WriteNoticeAps(json::Writer& w, std::string_view title, std::string_view body) {
  w.Key("aps");
  w.BeginObject();
  WriteAlert(w, title, body);
  w.Field("sound", "default");
  w.Field("interruption-level", "time-sensitive");
  w.EndObject();
}

}  // namespace

// Builds the first two parts of the JWT, header and claims. The signature covers exactly these
// bytes, so ProviderToken appends it to this same string rather than building the parts again. iat
// is in Unix seconds.
std::string ProviderTokenSigningInput(std::string_view key_id, std::string_view team_id, int64_t iat) {
  json::Writer header;
  header.BeginObject();
  header.Field("alg", "ES256");
  header.Field("kid", key_id);
  header.EndObject();
  json::Writer claims;
  claims.BeginObject();
  claims.Field("iat", iat);
  claims.Field("iss", team_id);
  claims.EndObject();
  return StrCat(base::Base64URLEncode(base::AsBytes(header.str())), ".",
                base::Base64URLEncode(base::AsBytes(claims.str())));
}

// The hex test keeps slashes, question marks and other URL characters out of the request path. An
// empty token fails on length.
bool IsDeviceToken(std::string_view token) {
  if (token.size() < 8 || token.size() > 200) return false;
  for (char c : token) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// log_ is built from o_, so o_ must stay declared before it in the class. A null clock is replaced
// here, which lets the other methods use o_.Clock without a test.
Sender::Sender(SenderOptions options)
    : o_(std::move(options)), log_(o_.Logger.With({{"component", "push"}})) {
  if (o_.Clock == nullptr) o_.Clock = &base::SystemClock();
}

Sender::~Sender() = default;

Result<std::unique_ptr<Sender>> New(SenderOptions options) {
  std::unique_ptr<Sender> s(new Sender(std::move(options)));
  const SenderOptions& o = s->o_;
  // A missing setting is not an error: push is optional, and the gap is logged as the reason it is
  // off.
  if (o.TeamID.empty() || o.KeyID.empty() || o.KeyPath.empty() || o.Topic.empty()) {
    s->log_.Info("apns_disabled", {{"reason", "missing team_id/key_id/key_path/topic"}});
    return s;
  }
  auto text = base::ReadFile(o.KeyPath);
  if (!text) return text.error().Wrap(StrCat("read APNs key ", o.KeyPath));
  auto block = crypto::DecodePEM(*text);
  // Wiped before the result is tested, so the key text is cleared when decoding fails too.
  crypto::Wipe(*text);
  if (!block) return Error::Of(base::ErrorKind::kInvalid, StrCat("APNs key ", o.KeyPath, " is not PEM"));
  auto key = crypto::ParsePKCS8PrivateKey(block->Data);
  crypto::Wipe(block->Data);
  if (!key) return key.error().Wrap("parse APNs key");
  const std::string alg = crypto::KeyAlgorithm(*key);
  // ES256 is ECDSA on P-256 only: a key on another curve could never sign a
  // token Apple accepts.
  if (alg == "ec") return Error::Of(base::ErrorKind::kInvalid, "APNs key is not P-256");
  if (alg != "p256") return Error::Of(base::ErrorKind::kInvalid, "APNs key is not ECDSA");

  auto http = httpclient::Client::New({.timeout = kExchangeTimeout,
                                       .connect_timeout = kExchangeTimeout,
                                       .ca_file = o.CAFile,
                                       .prefer_http2 = true,
                                       .max_body_bytes = kMaxAnswerBytes,
                                       .max_idle_connections = o.MaxConnections,
                                       .user_agent = ""});
  if (!http) return http.error().Wrap("http2 configure");
  s->key_ = std::move(*key);
  s->http_ = std::move(*http);
  return s;
}

// Returns the cached token or signs a new one. The lock is held while signing, so deliveries that
// arrive together wait and share one token. A token made at 12:00 is reused until 12:30, when the
// next call replaces it. If signing fails, the cached fields stay as they were.
Result<std::string> Sender::ProviderToken() {
  std::lock_guard lock(mu_);
  const Time now = o_.Clock->Now();
  if (!jwt_.empty() && now.Before(jwt_exp_)) return jwt_;
  const std::string input = ProviderTokenSigningInput(o_.KeyID, o_.TeamID, now.Unix());
  // JWT's ES256 takes the signature as its two 32-byte numbers side by side, not in DER form.
  auto sig = crypto::ECDSASignDigestRaw(key_, crypto::Sha256(input));
  if (!sig) return sig.error().Wrap("sign JWT");
  jwt_ = StrCat(input, ".", base::Base64URLEncode(*sig));
  jwt_made_ = now;
  jwt_exp_ = now.Add(kProviderTokenLife);
  return jwt_;
}

void Sender::DropProviderToken(const std::string& used) {
  std::lock_guard lock(mu_);
  // Only the token Apple refused, and not sooner than Apple allows a new one:
  // many deliveries refused at once renew it once.
  if (jwt_ != used || o_.Clock->Now().Sub(jwt_made_) < kProviderTokenMinAge) return;
  jwt_.clear();
}

// The approval's own members sit at the top level beside "aps", where the app can read them; "aps"
// holds what the system displays.
std::string AppleApprovalPayload(const ApprovalPushBody& body) {
  json::Writer w(json::Writer::Mode::kCanonical);
  w.BeginObject();
  WriteApprovalBodyMembers(w, body);
  w.Key("aps");
  w.BeginObject();
  w.Key("alert");
  w.BeginObject();
  w.Field("title", "New approval request");
  w.Field("subtitle", ApprovalPushSubtitle(body));
  w.Field("body", StrCat("From ", body.Requester, " — tap to review"));
  w.EndObject();
  w.Field("sound", "default");
  // Lets the app's notification service extension change the alert before it is shown.
  w.Field("mutable-content", 1);
  w.Field("interruption-level", "time-sensitive");
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// A device with no recorded environment falls back to the configured one; the other two Send
// methods are told the environment by their caller.
void Sender::SendApprovalPush(std::string_view device_token, port::ApprovalPushPayload payload,
                              std::optional<bool> sandbox) {
  if (!Enabled() || device_token.empty()) return;
  const SignedApprovalBody signed_body = BuildSignedApprovalBody(gateway_key_, log_, payload, *o_.Clock);
  Deliver(device_token, AppleApprovalPayload(signed_body.Body), sandbox.value_or(o_.UseSandbox),
          StrCat("request ", payload.RequestID));
}

void Sender::SendAdminNotify(std::string_view device_token, bool sandbox, std::string_view kind,
                             std::string_view title, std::string_view body) {
  if (!Enabled() || device_token.empty()) return;
  json::Writer w(json::Writer::Mode::kCanonical);
  w.BeginObject();
  w.Field("type", "admin_notify");
  w.Field("kind", kind);
  WriteNoticeAps(w, title, body);
  w.EndObject();
  Deliver(device_token, w.str(), sandbox, StrCat("admin_notify:", kind));
}

void Sender::SendWebActionPush(std::string_view device_token, bool sandbox, std::string_view action_id,
                               std::string_view title, std::string_view body) {
  if (!Enabled() || device_token.empty()) return;
  json::Writer w(json::Writer::Mode::kCanonical);
  w.BeginObject();
  w.Field("type", "web_action");
  w.Field("action_id", action_id);
  WriteNoticeAps(w, title, body);
  w.EndObject();
  Deliver(device_token, w.str(), sandbox, StrCat("web_action:", action_id));
}

// Makes one attempt, with no retry. The token and topic are checked before anything is signed or
// sent. Beyond logging, an answer can have two effects: dropping the cached provider token, or
// reporting the device token as retired.
void Sender::Deliver(std::string_view device_token, const std::string& payload, bool sandbox,
                     std::string_view context) {
  const std::string token_log = ShortToken(device_token);
  // The token becomes part of the URL: only the form Apple issues may.
  if (!IsDeviceToken(device_token)) {
    log_.Error("apns_request_build_error",
               {{"token", token_log}, {"error", "device token is not 8 to 200 hex digits"}});
    return;
  }
  if (!IsFieldValue(o_.Topic)) {
    log_.Error("apns_request_build_error", {{"token", token_log}, {"error", "topic is not a header value"}});
    return;
  }
  auto jwt = ProviderToken();
  if (!jwt) {
    log_.Error("apns_jwt_error", {{"error", jwt.error()}});
    return;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = StrCat(sandbox ? o_.SandboxURL : o_.ProductionURL, "/3/device/", device_token);
  req.headers = {{"authorization", StrCat("bearer ", *jwt)},
                 {"apns-topic", o_.Topic},
                 {"apns-push-type", "alert"},
                 {"apns-priority", "10"},
                 {"content-type", "application/json"}};
  req.body = payload;
  // An answer over the limit is cut, not failed, so its status still counts; the cut JSON then
  // merely fails to parse and leaves the reason empty.
  req.over_limit = httpclient::OverLimit::kTruncate;
  auto resp = http_->Do(req);
  if (!resp) {
    log_.Warn("apns_send_error", {{"token", token_log}, {"error", resp.error()}});
    return;
  }
  // prefer_http2 is only a preference, so the protocol in use is checked before the status is
  // believed.
  if (resp->protocol != "HTTP/2") {
    log_.Warn("apns_send_error",
              {{"token", token_log}, {"error", StrCat("the push service answered over ", resp->protocol, ", not HTTP/2")}});
    return;
  }
  if (resp->status == 200) {
    log_.Debug("apns_delivered", {{"token", token_log}, {"context", context}});
    return;
  }
  std::string reason;
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    if (auto it = v->find("reason"); it != v->end() && it->is_string()) reason = it->get<std::string>();
  }
  log_.Warn("apns_rejected", {{"status", resp->status},
                              {"token", token_log},
                              {"context", context},
                              {"reason", reason},
                              {"body", resp->body}});
  // Either reason can come from a wrong environment or topic instead of a dead token, so the token
  // is not reported as retired, only logged with a hint.
  if (resp->status == 400 && (reason == "BadDeviceToken" || reason == "DeviceTokenNotForTopic")) {
    log_.Error("apns_config_mismatch",
               {{"token", token_log},
                {"reason", reason},
                {"hint", "check the sandbox flag against the APNs environment, and the topic against the app bundle ID"}});
  }
  // Passes the token this request carried, which may no longer be the cached one. The refused push
  // is not sent again; later deliveries get the new token.
  if (resp->status == 403 && (reason == "ExpiredProviderToken" || reason == "InvalidProviderToken")) {
    DropProviderToken(*jwt);
  }
  // Status 410 is Apple's answer for a token no longer active for the topic. The handler is
  // optional and runs on the delivering thread, with mu_ not held.
  if (resp->status == 410 && on_unregistered_) {
    log_.Info("apns_token_retired", {{"token", token_log}, {"reason", reason}});
    on_unregistered_(device_token);
  }
}

}  // namespace kovrin::adapter::push
