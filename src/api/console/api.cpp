// The route table, the two wrappers (CORS, session), the proofs of
// possession and the login and session endpoints.
#include "api/console/api.h"

#include <algorithm>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/console/internal.h"
#include "api/console/texts.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "json/reader.h"
#include "port/logged_audit.h"

namespace kovrin::api::console {

using core::websession::PendingLogin;
using core::websession::Session;

namespace {

constexpr Duration kDefaultLoginTTL = Duration::Seconds(120);
constexpr Duration kDefaultSessionTTL = Duration::Seconds(1800);
// How long after its expiry a login is still kept by the store: the grant's
// replay key must outlive it.
constexpr Duration kLoginGrace = Duration::Seconds(120);

// A cross-origin page may send only headers named here, so a header that a handler starts to read
// from the browser must be added, as the three proof headers are.
constexpr std::string_view kAllowHeaders =
    "Authorization, Content-Type, X-Device-Key-ID, X-ZOR-Client, X-PoP-Sig, X-PoP-Ts, X-PoP-Nonce";

// Each member is optional: an empty string stands for a member that is absent or of the wrong
// type, and SessionInit works with whatever is left.
struct InitBody {
  std::string BrowserPub;
  std::string BrowserPubFP;
  std::string UALabel;
  std::string RequestedRole;
};

void ReadJSON(json::ObjectReader& r, InitBody& b) {
  // Each member on its own: a member of the wrong type is left empty and
  // the others are still used.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"browser_pub", &b.BrowserPub},
                          {"browser_pub_fp", &b.BrowserPubFP},
                          {"ua_label", &b.UALabel},
                          {"requested_role", &b.RequestedRole}}) {
    const json::Value* v = r.Find(key);
    if (v != nullptr && v->is_string()) *out = v->get<std::string>();
  }
}

struct GrantBody {
  std::string LoginID;
  std::string Nonce;
  std::string DeviceKeyID;
  std::string BrowserPubFP;
  int64_t TS = 0;
  std::string Signature;
};

// Stricter than the init body: DecodeBody returns the reader's verdict on these fields, and
// SessionApprove turns a false into 400. The fingerprint is not among the members that must be
// filled there, because a login started without a browser key or fingerprint has an empty one too.
void ReadJSON(json::ObjectReader& r, GrantBody& b) {
  r.Field("login_id", b.LoginID);
  r.Field("nonce", b.Nonce);
  r.Field("device_key_id", b.DeviceKeyID);
  r.Field("browser_pub_fp", b.BrowserPubFP);
  r.Field("ts", b.TS);
  r.Field("signature", b.Signature);
}

}  // namespace

// The logger is taken from deps_, since the parameter has already been moved from; this relies on
// deps_ being declared before log_.
API::API(Config cfg, Deps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)), log_(deps_.logger) {
  // Zero and negative lifetimes both fall back to the default, so an expiry computed from them
  // lies after the current time.
  if (cfg_.LoginTTL <= Duration()) cfg_.LoginTTL = kDefaultLoginTTL;
  if (cfg_.SessionTTL <= Duration()) cfg_.SessionTTL = kDefaultSessionTTL;
}

std::unique_ptr<API> New(Config cfg, Deps deps) {
  auto api = std::make_unique<API>(std::move(cfg), std::move(deps));
  // A disabled console registers no routes, so the warning would mean nothing there. Reading log_
  // from here needs the friend declaration in the class.
  if (api->config().Enabled && !api->config().RequirePoP) {
    api->log_.Warn("webadmin_pop_disabled",
                   {{"component", "web"},
                    {"note",
                     "a console session is not bound to the browser's key; an approved login hands out "
                     "its token once"}});
  }
  return api;
}

logging::Logger API::Weblog(const Request& req) const {
  const logging::Logger base = req.ctx.has_logger() ? *req.ctx.logger() : log_;
  return base.With({{"component", "web"}});
}

Status API::Routes(Router& router, const std::vector<SessionRoute>& stand_ins) {
  if (!cfg_.Enabled) return Ok();
  struct Plain {
    std::string_view pattern;
    Handler handler;
  };
  const std::vector<Plain> plain = {
      {"POST /v1/web/session/init", WithCORS([this](Request& r) { return SessionInit(r); })},
      {"POST /v1/web/session/approve", [this](Request& r) { return SessionApprove(r); }},
      {"GET /v1/web/session/poll", WithCORS([this](Request& r) { return SessionPoll(r); })},
  };
  std::vector<SessionRoute> sessioned = {
      {"GET /v1/web/session/me", &API::SessionMe},
      {"GET /v1/web/changes", &API::Changes},
      {"POST /v1/web/action/init", &API::ActionInit},
      {"GET /v1/web/action/poll", &API::ActionPoll},
      {"GET /v1/web/signers", &API::ReadSigners},
      {"GET /v1/web/devices", &API::ReadDevices},
      {"GET /v1/web/servers", &API::ReadServers},
      {"GET /v1/web/server-groups", &API::ReadServerGroups},
      {"GET /v1/web/rules", &API::ReadRules},
      {"GET /v1/web/logs", &API::ReadLogs},
      {"GET /v1/web/gateway", &API::ReadGateway},
      {"GET /v1/web/notify/channels", &API::ReadNotifyChannels},
      {"GET /v1/web/client-policy", &API::ReadClientPolicy},
      {"POST /v1/web/notify/test", &API::NotifyTest},
  };
  // Patterns are compared as whole strings, method included: "GET /v1/web/changes" replaces the
  // Changes endpoint, but "/v1/web/changes" alone is an error. If a pattern is given twice, the
  // last one wins.
  for (const SessionRoute& in : stand_ins) {
    auto it = std::find_if(sessioned.begin(), sessioned.end(),
                           [&](const SessionRoute& r) { return r.pattern == in.pattern; });
    if (it == sessioned.end()) return Error(base::StrCat("no console route ", in.pattern, " to stand in for"));
    it->endpoint = in.endpoint;
  }
  for (const auto& p : plain) {
    if (auto st = router.Handle(p.pattern, p.handler); !st) return st;
  }
  for (const auto& s : sessioned) {
    if (auto st = router.Handle(s.pattern, WithSession(s.endpoint)); !st) return st;
  }
  // The two routes registered directly here get neither CORS headers nor a session, so their
  // endpoints receive the bare request.
  if (auto st = router.Handle("GET /v1/web/action/pending", [this](Request& r) { return ActionPending(r); }); !st) {
    return st;
  }
  if (auto st = router.Handle("POST /v1/web/action/approve", [this](Request& r) { return ActionApprove(r); }); !st) {
    return st;
  }
  // Browsers send a preflight without the Authorization header, so it must stay outside
  // WithSession, which would answer 401 and block the real request.
  return router.Handle("OPTIONS /v1/web/", [this](Request& r) { return CORSPreflight(r); });
}

// --- CORS and the session check ----------------------------------------------

std::vector<std::pair<std::string, std::string>> API::CORSHeaders(const Request& req) const {
  const std::string& origin = req.Header("Origin");
  if (origin.empty()) return {};
  bool allowed = false;
  for (const auto& o : cfg_.AllowedOrigins) {
    // Origins are compared exactly, so scheme, host and port must all match the configured text. A
    // "*" entry admits any origin, but the answer still names the caller's own origin, not "*".
    if (o == "*" || o == origin) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    Weblog(req).Warn("cors_origin_rejected", {{"origin", origin}});
    return {};
  }
  // The answer depends on the request's origin, so Vary keeps a cache from giving one origin's
  // copy to another. The browser may reuse a preflight result for 600 seconds.
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", std::string(kAllowHeaders)},
          {"Access-Control-Expose-Headers", "X-Trace-ID"},
          {"Access-Control-Max-Age", "600"}};
}

namespace {

void ApplyCORS(Response& res, const std::vector<std::pair<std::string, std::string>>& hdrs) {
  for (const auto& [k, v] : hdrs) {
    // "Vary" keeps what is there; the others are ours alone.
    if (k == "Vary") {
      res.headers.Add(k, v);
    } else {
      res.headers.Set(k, v);
    }
  }
}

// Sets the headers on the answer, also on one that comes later.
Response WithHeaders(Response res, std::vector<std::pair<std::string, std::string>> hdrs) {
  if (hdrs.empty()) return res;
  // A deferred answer is filled in after this function returns, so headers set now could be lost.
  // The callback owns its copy of the headers because the local one is gone by then.
  if (res.deferred) {
    res.deferred->OnFinish([hdrs = std::move(hdrs)](Response& r, bool) { ApplyCORS(r, hdrs); });
    return res;
  }
  ApplyCORS(res, hdrs);
  return res;
}

}  // namespace

Handler API::WithCORS(Handler next) {
  // The headers are worked out before the handler runs and put on whatever it returns, so an
  // allowed page can read error answers as well.
  return [this, next = std::move(next)](Request& req) {
    auto hdrs = CORSHeaders(req);
    return WithHeaders(next(req), std::move(hdrs));
  };
}

// Checks run in a fixed order: token, session, signer, then proof, since the last two need the
// session's signer id and key. Each refusal passes through WithHeaders; without the CORS headers
// the browser would hide the 401 from the console page and it could not tell that a new login is
// needed.
Handler API::WithSession(SessionEndpoint endpoint) {
  return [this, endpoint](Request& req) -> Response {
    auto hdrs = CORSHeaders(req);
    const std::string token = BearerToken(req.Header("Authorization"));
    if (token.empty()) {
      Weblog(req).Warn("web_auth_rejected", {{"reason", "missing bearer token"}});
      return WithHeaders(Err(401, "missing bearer token"), std::move(hdrs));
    }
    auto s = deps_.sessions.Session(token);
    if (!s) {
      Weblog(req).Warn("web_auth_rejected", {{"reason", "invalid or expired session"}});
      return WithHeaders(Err(401, "invalid or expired session"), std::move(hdrs));
    }
    // The session lasts only while its signer is an approved admin: a
    // revoked, deleted or demoted signer's browser loses it at once.
    port::SignerPtr signer = deps_.signers.Get(s->SignerID);
    // The signer is looked up on each request instead of relying on the role saved at login. The
    // session is deleted, not just refused, so approving the signer again later does not bring the
    // old token back.
    if (!signer || !signer->Approved || !core::access::IsAdmin(*signer)) {
      deps_.sessions.DeleteSession(token);
      Weblog(req).Warn("web_auth_rejected",
                       {{"reason", "session revoked"}, {"session_id", s->SessionID}, {"signer_id", s->SignerID}});
      return WithHeaders(Err(401, "session revoked"), std::move(hdrs));
    }
    // With RequirePoP off, the bearer token and the signer check alone decide.
    if (cfg_.RequirePoP && !VerifyRequestPoP(req, *s)) {
      Weblog(req).Warn("web_auth_rejected", {{"reason", "missing or invalid proof-of-possession"},
                                             {"session_id", s->SessionID},
                                             {"signer_id", s->SignerID}});
      return WithHeaders(Err(401, "missing or invalid proof-of-possession"), std::move(hdrs));
    }
    return WithHeaders((this->*endpoint)(req, *s), std::move(hdrs));
  };
}

// Cheap checks come first and the signature last. A session whose login carried no browser key
// fails here whatever it sends, so such a login is of use only with RequirePoP off.
bool API::VerifyRequestPoP(const Request& req, const Session& s) {
  const std::string& sig = req.Header("X-PoP-Sig");
  const std::string& ts = req.Header("X-PoP-Ts");
  const std::string& nonce = req.Header("X-PoP-Nonce");
  if (sig.empty() || ts.empty() || nonce.empty() || s.BrowserPub.empty()) return false;
  // A time t is accepted from t-300 to t+300 seconds, a span of 600, which is what kPoPNonceWindow
  // covers. Raising kWebSkew means raising that window to twice its value, or a proof could
  // outlive its nonce.
  if (!FreshUnix(ts, kWebSkew, deps_.clock.Now())) return false;
  // Used up before the signature is looked at: a bad proof burns its nonce
  // too, so a captured nonce cannot be tried again. Shared by every session.
  if (!deps_.sessions.UseNonce(base::StrCat("pop:", nonce), kPoPNonceWindow)) return false;
  return VerifyECDSARawP256(s.BrowserPub, RequestProofText(s.SessionID, req.method, req.path, ts, nonce), sig);
}

// Spends no nonce, unlike the request proof: the signed text holds just the login id and the time.
// The key comes from the pending login, as no session is known to the browser yet.
bool API::VerifyPollPoP(const Request& req, const PendingLogin& l) const {
  const std::string& sig = req.Header("X-PoP-Sig");
  const std::string& ts = req.Header("X-PoP-Ts");
  if (sig.empty() || ts.empty() || l.BrowserPub.empty()) return false;
  if (!FreshUnix(ts, kWebSkew, deps_.clock.Now())) return false;
  return VerifyECDSARawP256(l.BrowserPub, PollProofText(l.LoginID, ts), sig);
}

// A refused origin also gets 204, only without the CORS headers, and the browser takes their
// absence as the refusal.
Response API::CORSPreflight(Request& req) {
  Response res;
  res.status = 204;
  ApplyCORS(res, CORSHeaders(req));
  return res;
}

// --- Login and session ---------------------------------------------------------

Response API::SessionInit(Request& req) {
  InitBody body;
  // A missing, oversized or broken body is no error: what was read is used.
  if (!req.body.empty() && req.body.size() <= kMaxWebBody) {
    if (auto v = json::Parse(req.body); v && v->is_object()) {
      json::ObjectReader r(*v);
      ReadJSON(r, body);
    }
  }
  Bytes pub;
  if (!body.BrowserPub.empty()) {
    // A key that is not valid base64 counts as no key: the login is still created, but with
    // RequirePoP on its polls are refused, because an empty key fails the proof.
    if (auto b = base::Base64Decode(body.BrowserPub)) pub = std::move(*b);
  }
  // The fingerprint the phone shows is the key's own, so a browser cannot
  // show one key's fingerprint while it holds another.
  std::string fp = body.BrowserPubFP;
  if (!pub.empty()) {
    const std::string derived = BrowserKeyFingerprint(pub);
    if (!fp.empty() && fp != derived) return Err(400, "browser_pub_fp does not match browser_pub");
    fp = derived;
  }
  const Time now = deps_.clock.Now();
  PendingLogin l;
  // The values are hex, 32 characters for the id and 64 for the nonce, so neither can contain the
  // "|" that separates fields in the signed texts.
  l.LoginID = RandToken(16);
  l.Nonce = RandToken(32);
  l.BrowserPub = std::move(pub);
  l.BrowserPubFP = fp;
  l.UALabel = body.UALabel;
  l.RequestedRole = body.RequestedRole;
  l.CreatedAt = now;
  l.ExpiresAt = now.Add(cfg_.LoginTTL);
  l.Status = "pending";
  // What the log and the answer still need is copied out first, because the login is moved into
  // the store below.
  const bool has_pub = !l.BrowserPub.empty();
  const std::string login_id = l.LoginID;
  const std::string nonce = l.Nonce;
  const Time expires = l.ExpiresAt;
  // The limit goes into the store call instead of being checked here beforehand, where parallel
  // requests could all see room for one more.
  if (!deps_.sessions.CreateLoginBelow(std::move(l), kMaxPendingLogins)) {
    return Err(429, "too many pending logins");
  }
  Weblog(req).Info("web_login_init", {{"login_id", login_id},
                                      {"ua_label", body.UALabel},
                                      {"requested_role", body.RequestedRole},
                                      {"has_browser_pub", has_pub}});
  JSONObject out;
  out.Set("login_id", login_id);
  out.Set("nonce", nonce);
  out.Set("expires_at", expires.UTC().RFC3339());
  // The link carries the login id, nonce and fingerprint because the phone's grant has to sign all
  // three.
  out.Set("deeplink", DeepLink(cfg_.PublicURL, login_id, nonce, fp, body.UALabel));
  return httpapi::WriteJSON(200, out);
}

// Checks the request, then the pending login, the signature and the signer's role, and only then
// spends the nonce and creates the session. Keep that order: a refused grant must leave the login
// pending, or anyone who knows its id could use it up with a bad signature.
Response API::SessionApprove(Request& req) {
  GrantBody b;
  if (!DecodeBody(req, b)) return Err(400, "invalid request body");
  if (b.LoginID.empty() || b.Nonce.empty() || b.DeviceKeyID.empty() || b.Signature.empty()) {
    return Err(400, "login_id, nonce, device_key_id, signature are required");
  }
  // The header is optional; when sent, it must name the same key as the signed body.
  const std::string& header_id = req.Header("X-Device-Key-ID");
  if (!header_id.empty() && header_id != b.DeviceKeyID) {
    return Err(400, "device_key_id does not match X-Device-Key-ID");
  }
  const Time now = deps_.clock.Now();
  if (!WithinSkew(b.TS, kWebSkew, now)) return Err(400, "timestamp too old");
  const logging::Logger log = Weblog(req);
  auto login = deps_.sessions.LoginSnapshot(b.LoginID);
  // This looks at a snapshot, so two approvals arriving together can both pass; UseNonce and
  // FinalizeLogin below settle which one wins. A login is still accepted at the exact instant of
  // its expiry.
  if (!login || login->Status != "pending" || now.After(login->ExpiresAt)) {
    log.Warn("web_login_rejected",
             {{"reason", "login not found or expired"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}});
    return Err(404, "login not found or expired");
  }
  if (b.Nonce != login->Nonce || b.BrowserPubFP != login->BrowserPubFP) {
    log.Warn(
        "web_login_rejected",
        {{"reason", "nonce or browser fingerprint mismatch"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}});
    return Err(400, "nonce or browser fingerprint mismatch");
  }
  // Id, nonce and fingerprint come from the stored login, so the signature is checked against what
  // this gateway issued.
  const std::string text = GrantText(login->LoginID, login->Nonce, b.DeviceKeyID, login->BrowserPubFP, b.TS);
  auto sig = base::Base64Decode(b.Signature);
  if (!sig) return Err(400, "invalid signature encoding");
  auto ok = deps_.signers.VerifySignature(b.DeviceKeyID, base::AsBytes(text), *sig);
  // A check that could not be carried out and a signature that does not match both end in 403.
  if (!ok || !*ok) {
    log.Warn("web_login_rejected",
             {{"reason", "invalid grant signature"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}});
    return Err(403, "invalid grant signature");
  }
  port::SignerPtr signer = deps_.signers.Get(b.DeviceKeyID);
  // Stays empty for an unknown signer, so the rejection can be logged without touching a null
  // pointer.
  const std::string role = signer ? signer->Role : "";
  if (!signer || !core::access::IsAdmin(*signer)) {
    log.Warn(
        "web_login_rejected",
        {{"reason", "signer is not an admin"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}, {"role", role}});
    return Err(403, "signer is not an admin");
  }
  // With the defaults the key is held for 240 seconds. A login opened at second 0 expires at 120
  // and is kept until 240; a grant used at second t blocks a replay until t+240, which is no
  // earlier.
  if (!deps_.sessions.UseNonce(base::StrCat("weblogin:", login->Nonce), cfg_.LoginTTL + kLoginGrace)) {
    log.Warn("web_login_rejected",
             {{"reason", "grant already used (replay)"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}});
    return Err(409, "grant already used");
  }
  Session s;
  // The short id is what appears in logs and the ledger; the token is kept out of both.
  s.SessionID = RandToken(8);
  s.Token = RandToken(32);
  s.SignerID = b.DeviceKeyID;
  s.Role = role;
  // The session inherits the key given at init, so the browser that started the login is the one
  // able to sign its requests.
  s.BrowserPub = login->BrowserPub;
  s.BrowserPubFP = login->BrowserPubFP;
  s.IssuedAt = now;
  s.ExpiresAt = now.Add(cfg_.SessionTTL);
  const std::string session_id = s.SessionID;
  // The nonce is already spent here, so after this failure the same grant cannot be sent again and
  // the browser has to start a new login.
  if (!deps_.sessions.FinalizeLogin(b.LoginID, b.Nonce, std::move(s))) {
    log.Warn("web_login_rejected",
             {{"reason", "login already finalized or expired"}, {"login_id", b.LoginID}, {"signer_id", b.DeviceKeyID}});
    return Err(409, "login already finalized or expired");
  }
  log.Info("web_login_approved",
           {{"login_id", b.LoginID}, {"session_id", session_id}, {"signer_id", b.DeviceKeyID}, {"role", role}});

  JSONObject payload;
  payload.Set("browser_pub_fp", login->BrowserPubFP);
  payload.Set("session_id", session_id);
  payload.Set("ua_label", login->UALabel);
  // The ledger entry is written after the session exists and its result is dropped, so a failed
  // append neither undoes the login nor changes the answer.
  core::ledger::NewEntryParams p;
  p.Action = "LOGIN";
  p.ResourceType = "web_session";
  p.ResourceID = session_id;
  p.Payload = json::Encode(payload);
  p.ActorKeyID = b.DeviceKeyID;
  p.ActorRole = role;
  p.Signatures.push_back({b.DeviceKeyID, role, std::move(*sig), now});
  (void)port::AppendAndLog(
      deps_.audit, p, log,
      {.failure_id_key = "session_id", .failure_resource_type = false, .actor = false, .change = ""});
  // The phone learns only that the login was approved; the token goes to the browser through
  // SessionPoll.
  JSONObject out;
  out.Set("status", "approved");
  return httpapi::WriteJSON(200, out);
}

Response API::SessionPoll(Request& req) {
  const std::string& login_id = req.Query("login_id");
  if (login_id.empty()) return Err(400, "login_id required");
  auto l = deps_.sessions.LoginSnapshot(login_id);
  if (!l) return Err(404, "login not found");
  // The proof is asked for before the status is told, so even a pending login reveals nothing more
  // to a caller without the key.
  if (cfg_.RequirePoP && !VerifyPollPoP(req, *l)) {
    Weblog(req).Warn("web_auth_rejected", {{"reason", "poll proof-of-possession failed"}, {"login_id", login_id}});
    return Err(401, "missing or invalid proof-of-possession");
  }
  JSONObject out;
  if (l->Status != "approved") {
    out.Set("status", "pending");
    return httpapi::WriteJSON(200, out);
  }
  // Without proof of possession the login id alone would collect the
  // token: it is handed out once only.
  if (!cfg_.RequirePoP &&
      !deps_.sessions.UseNonce(base::StrCat("webdelivered:", l->LoginID), cfg_.LoginTTL + kLoginGrace)) {
    // A second collection gets the same answer as an unknown login. With RequirePoP on, this
    // branch is skipped and the browser may fetch the token again after a lost answer.
    return Err(404, "login not found");
  }
  Weblog(req).Debug("web_session_delivered", {{"login_id", login_id}, {"session_id", l->SessionID}});
  out.Set("status", "approved");
  out.Set("session_token", l->SessionToken);
  out.Set("session_id", l->SessionID);
  out.Set("signer_id", l->SignerID);
  out.Set("role", l->Role);
  return httpapi::WriteJSON(200, out);
}

// Answers from the session record alone: the role is the one held at login, though WithSession has
// just confirmed that the signer is still an admin.
Response API::SessionMe(Request&, const Session& s) {
  JSONObject out;
  out.Set("signer_id", s.SignerID);
  out.Set("role", s.Role);
  out.Set("session_id", s.SessionID);
  out.Set("expires_at", s.ExpiresAt.UTC().RFC3339());
  return httpapi::WriteJSON(200, out);
}

}  // namespace kovrin::api::console
