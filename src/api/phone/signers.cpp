// Approvers' phones: registration (with the root-enrolment and review
// shortcuts), the phone's own record, push settings and request key, and the
// liveness calls.
#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/onboard.h"
#include "api/common/request.h"
#include "api/common/views.h"
#include "api/phone/api.h"
#include "base/strings.h"
#include "core/admin/signer_trail.h"
#include "core/server/server.h"
#include "core/sig/sig.h"
#include "core/signer/push_token.h"
#include "crypto/digest.h"

namespace kovrin::api::phone {

namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WithinSkew;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::DecodeBodyLenient;

using core::signer::SignerRecord;

// The id in this header picks the record that SignerMe and SignerPushToken act on, and LivenessID
// prefers it to the body's. Registration and the request key take the id from the JSON body
// instead.
constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

// SignerRegister insists only on device_id and public_key. The descriptive fields go into the
// presented record as sent, and an empty token simply means that its shortcut is not asked for.
struct RegisterBody {
  std::string public_key;
  std::string device_id;
  std::string platform;
  std::string key_type;
  std::string name;
  std::string model;
  std::string os_version;
  std::string review_token;
  std::string enroll_token;
};
void ReadJSON(json::ObjectReader& r, RegisterBody& b) {
  r.Field("public_key", b.public_key);
  r.Field("device_id", b.device_id);
  r.Field("platform", b.platform);
  r.Field("key_type", b.key_type);
  r.Field("name", b.name);
  r.Field("model", b.model);
  r.Field("os_version", b.os_version);
  r.Field("review_token", b.review_token);
  r.Field("enroll_token", b.enroll_token);
}

// An empty push_token is accepted and logged as an unregistration. An empty push_pubkey differs
// from an absent one: it is passed on as a key of zero bytes, not as "unchanged".
struct PushTokenBody {
  std::string push_token;
  bool is_sandbox = false;
  std::optional<std::string> push_pubkey;  // absent or null: unchanged
};
void ReadJSON(json::ObjectReader& r, PushTokenBody& b) {
  r.Field("push_token", b.push_token);
  r.Field("is_sandbox", b.is_sandbox);
  r.Field("push_pubkey", b.push_pubkey);
}

// The signature is checked against a text built from signer_id, the decoded request_key and ts, so
// the three belong together. Key and signature are base64 here, while push_pubkey in PushTokenBody
// is hex.
struct RequestKeyBody {
  std::string signer_id;
  std::string request_key;
  int64_t ts = 0;
  std::string signature;
};
void ReadJSON(json::ObjectReader& r, RequestKeyBody& b) {
  r.Field("signer_id", b.signer_id);
  r.Field("request_key", b.request_key);
  r.Field("ts", b.ts);
  r.Field("signature", b.signature);
}

// Compared with the raw body before any parsing: 4096 bytes still pass, 4097 get a 400.
constexpr size_t kMaxRequestKeyBody = 4096;

struct LivenessBody {
  std::string device_id;
};
void ReadJSON(json::ObjectReader& r, LivenessBody& b) { r.Field("device_id", b.device_id); }

// Equal secrets, compared without leaking where they differ or how long the
// configured one is.
bool SameSecret(std::string_view given, std::string_view configured) {
  // Both digests are 32 bytes whatever was given, so the comparison runs over equal lengths. Two
  // empty inputs would match, which is why the caller must rule out an empty configured secret
  // first.
  const auto a = crypto::Sha256(given);
  const auto b = crypto::Sha256(configured);
  return crypto::ConstantTimeEqual(base::AsText(a), base::AsText(b));
}

// The reply for a signer that is approved by the time the call ends, either just promoted or
// approved before. It carries no verification code and no expiry, unlike the pending reply at the
// end of SignerRegister.
Response Approved(std::string_view status, const std::string& id, std::string_view role) {
  JSONObject o;
  o.Set("status", std::string(status));
  o.Set("signer_id", id);
  o.Set("role", std::string(role));
  o.Set("approved", true);
  return WriteJSON(200, o);
}

}  // namespace

// Registers first and looks at tokens afterwards, because a promotion needs a stored signer to act
// on. The enroll token is tried before the review token, and an already approved signer skips
// both. A call that no shortcut ends falls through to the "re-registered" or the pending reply.
Response API::SignerRegister(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  const logging::Logger elog = Clog(req, "enroll");
  RegisterBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  if (body.device_id.empty() || body.public_key.empty()) return ErrorJSON(400, "device_id and public_key required");
  auto key = base::Base64Decode(body.public_key);
  if (!key) return ErrorJSON(400, "invalid public_key encoding");
  const std::string& id = body.device_id;
  // Shared by two checks, the one against the device registry below and the one Register reports
  // for signers, so both give the same 409 and log line.
  auto mismatch = [&] {
    log.Warn("signer_register_key_mismatch", {{"signer_id", id}});
    return ErrorJSON(409, StrCat(port::ErrIdentityKeyMismatch().message(), api::common::kRevokeFirst));
  };
  // One id names one key, whichever kind of peer holds it.
  if (port::DevicePtr d = deps_.devices.Get(id); d && d->PublicKey != *key) return mismatch();
  // Drawn before anything is written, so a failure here leaves no record behind. The pending reply
  // later reads the code from the live record, not from this variable.
  auto code = api::common::DrawVerificationCode();
  if (!code) return ErrorJSON(api::common::StatusOf(code.error()), code.error().message());

  // Holds only what the caller claims; role and approval are not set from the request. The key is
  // copied, not moved, because promote sends the same bytes again.
  SignerRecord presented;
  presented.SignerID = id;
  presented.Name = body.name;
  presented.PublicKey = *key;
  presented.KeyType = body.key_type;
  presented.Platform = body.platform;
  presented.Model = body.model;
  presented.OSVersion = body.os_version;
  auto registered = deps_.signer_changes.Register({.Presented = std::move(presented), .FreshCode = *code});
  if (!registered) {
    if (registered.error().Is(port::ErrIdentityKeyMismatch())) return mismatch();
    return ErrorJSON(api::common::StatusOf(registered.error(), api::common::ErrorRoute::kPeerRecordWrite),
                     registered.error().message());
  }
  // The record that the token checks and the final replies go by. It must be refreshed with reread
  // after a token attempt that did not promote, since it may have gone stale by then.
  std::optional<SignerRecord> live = std::move(*registered);

  // Promotes the pending signer `id` with the registered key `key` to
  // `role`; the record before, or none when it changed meanwhile. A promotion
  // that could not be made answers `failed`.
  std::optional<Response> failed;
  auto promote = [&](std::string_view role, std::string_view via) -> std::optional<SignerRecord> {
    auto before = deps_.signer_changes.PromoteSelf(
        {.SignerID = id, .PublicKey = *key, .Role = std::string(role), .Via = std::string(via)});
    // There are two ways to come back empty. An error sets `failed`, while a record that changed
    // meanwhile passes through the return below with `failed` unset, so callers must test `failed`
    // to tell them apart.
    if (!before) {
      failed = ErrorJSON(api::common::StatusOf(before.error()), before.error().message());
      return std::nullopt;
    }
    return std::move(*before);
  };
  // The record as it is now, after a road that did not promote it.
  auto reread = [&]() -> bool {
    // On false, `live` still holds the old record; both callers answer 404 and do not use it
    // further.
    port::SignerPtr now = deps_.signers.Get(id);
    if (!now) return false;
    live = *now;
    return true;
  };

  // A token that is refused does not fail the registration: the reason is logged and the signer
  // stays pending like any other. Only a promotion error or a vanished record ends the call with
  // an error.
  if (!body.enroll_token.empty() && !live->Approved) {
    constexpr std::string_view kRootExists = "a root already exists";
    constexpr std::string_view kRejected =
        "expired, already used, or minted by an earlier gateway start (each restart issues a new one)";
    // A first look without the guard, which spares taking it once a root exists. The answer that
    // counts is the second look under the guard.
    if (deps_.enroll.RootExists()) {
      elog.Warn("enroll_token_ignored", {{"reason", kRootExists}, {"signer_id", id}});
    } else {
      // Every road to a first root holds the guard and asks again under it,
      // so two roads racing cannot both find no root.
      auto hold = deps_.root_guard.Acquire();
      // Failing to get the guard is treated like a bad token: it is logged and no promotion is
      // tried. The order of the branches matters, as the token is consumed only after the guarded
      // check found no root, so a late caller does not spend it.
      if (!hold) {
        elog.Warn("enroll_token_rejected", {{"signer_id", id}, {"reason", hold.error().message()}});
      } else if (deps_.enroll.RootExists()) {
        elog.Warn("enroll_token_ignored", {{"reason", kRootExists}, {"signer_id", id}});
      } else if (!deps_.enroll.ConsumeToken(body.enroll_token)) {
        elog.Warn("enroll_token_rejected", {{"signer_id", id}, {"reason", kRejected}});
      } else if (std::optional<SignerRecord> before = promote("root", core::admin::kViaEnrollToken)) {
        // The root is in place, so the guard is let go before the logging and the reply rather
        // than at the end of the scope.
        hold->reset();
        elog.Info("root_bootstrapped", {{"via", "enroll_token"}, {"signer_id", id}, {"name", before->Name}});
        return Approved("approved", id, "root");
      } else if (failed) {
        return std::move(*failed);
      }
      // Reached when the token was not honoured or the record changed during the promotion.
      // Another call may have approved this signer meanwhile, and the checks below must see that.
      if (!reread()) return ErrorJSON(404, "signer not found");
    }
  }

  // An empty configured token switches this shortcut off, and it is tested before SameSecret for
  // that reason. Approval is tested again because the enroll branch may have reread the record.
  if (!body.review_token.empty() && !cfg_.ReviewToken.empty() && !live->Approved &&
      SameSecret(body.review_token, cfg_.ReviewToken)) {
    if (std::optional<SignerRecord> before = promote("super_admin", core::admin::kViaReviewToken)) {
      log.Info("signer_auto_approved",
               {{"via", "review_token"}, {"signer_id", id}, {"name", before->Name}, {"role", "super_admin"}});
      return Approved("approved", id, "super_admin");
    }
    // A failure in the enroll branch has already returned, so `failed` can only come from the
    // promotion just tried.
    if (failed) return std::move(*failed);
    if (!reread()) return ErrorJSON(404, "signer not found");
  }

  // Also taken when a reread found that the signer was approved during this call. No notice goes
  // out and the role is the one on record.
  if (live->Approved) {
    log.Info("signer_reregistered", {{"signer_id", id}, {"name", live->Name}, {"role", live->Role}});
    return Approved("re-registered", id, live->Role);
  }

  // Worked out from the record and the configured lifetime, the same way SignerMe does it, so the
  // phone sees one consistent deadline.
  const std::string expires_at = live->EnrollExpiresAt(cfg_.SignerEnrollTTL).RFC3339();
  log.Info("signer_registered",
           {{"signer_id", id},
            {"name", live->Name},
            {"token_note", body.enroll_token.empty() ? "no enroll token" : "enroll token not honoured"},
            {"expires_at", expires_at}});
  // The label comes from an unauthenticated caller: cleaned and bounded
  // before it reaches a channel or a phone.
  std::string label = core::server::NormalizeName(body.name);
  // The id comes from the same caller as the name, so it gets the same cleaning when it stands in
  // for an empty one.
  if (label.empty()) label = core::server::NormalizeName(id);
  // Sent each time a registration ends as pending, so a phone that registers again before approval
  // raises the notice again.
  deps_.notices.Pending("signer_pending", id, "New signer pending approval",
                        StrCat(label, " wants to join \xe2\x80\x94 tap to review"));
  JSONObject o;
  o.Set("status", std::string("registered"));
  o.Set("signer_id", id);
  o.Set("role", std::string("user"));
  o.Set("approved", false);
  o.Set("verification_code", live->VerificationCode);
  o.Set("expires_at", expires_at);
  return WriteJSON(200, o);
}

// Looks the signer up twice. The first lookup turns unknown ids away before Touch, and the second
// builds the reply from the record as it stands after Touch. The record can disappear in between,
// hence the second 404.
Response API::SignerMe(Request& req) {
  const std::string& id = req.Header(kKeyIDHeader);
  if (id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required");
  if (!deps_.signers.Get(id)) return ErrorJSON(404, "signer not found");
  deps_.signer_changes.Touch(id);
  const Time now = deps_.clock.Now();
  port::SignerPtr s = deps_.signers.Get(id);
  if (!s) return ErrorJSON(404, "signer not found");
  std::string approved_by_name;
  // The name stays empty when ApprovedBy matches no signer now on record; approved_by still
  // carries the raw value.
  if (!s->ApprovedBy.empty()) {
    if (port::SignerPtr by = deps_.signers.Get(s->ApprovedBy)) approved_by_name = by->Name;
  }
  JSONObject o;
  o.Set("signer_id", s->SignerID);
  o.Set("name", s->Name);
  o.Set("role", s->Role);
  o.Set("approved", s->Approved);
  o.Set("approved_at", s->ApprovedAt ? s->ApprovedAt->RFC3339() : std::string());
  o.Set("approved_by", s->ApprovedBy);
  o.Set("approved_by_name", approved_by_name);
  o.Set("platform", s->Platform);
  o.Set("model", s->Model);
  o.Set("os_version", s->OSVersion);
  o.Set("server_group", s->ServerGroup);
  o.Set("registered_at", s->RegisteredAt);
  o.Set("last_seen", s->LastSeen);
  // An approved signer has no deadline, so the field is an empty string rather than missing, just
  // as approved_at is before approval.
  o.Set("expires_at", s->Approved ? std::string() : s->EnrollExpiresAt(cfg_.SignerEnrollTTL).RFC3339());
  o.Set("expired", s->EnrollExpired(now, cfg_.SignerEnrollTTL));
  // The same value as signer_id, under the name that the registration body uses.
  o.Set("device_id", s->SignerID);
  return WriteJSON(200, o);
}

// Everything is checked before the single SetPushSettings call, so a bad push_pubkey leaves the
// token and the sandbox flag unchanged too.
Response API::SignerPushToken(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  const std::string& id = req.Header(kKeyIDHeader);
  if (id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required");
  PushTokenBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  if (!deps_.signers.Get(id)) return ErrorJSON(404, "signer not found");
  std::optional<Bytes> pubkey;  // none: unchanged
  if (body.push_pubkey) {
    // Makes the optional present before the content is known. With push_pubkey "" it then holds
    // zero bytes, while with the field absent it stays empty and means unchanged.
    pubkey.emplace();
    if (!body.push_pubkey->empty()) {
      // An uncompressed P-256 point is 65 bytes, so a valid value is 130 hex digits long.
      auto k = base::HexDecode(*body.push_pubkey);
      if (!k || !core::signer::ValidatePushPubKey(*k)) {
        return ErrorJSON(400, "push_pubkey must be a hex-encoded uncompressed P-256 point");
      }
      *pubkey = std::move(*k);
    }
  }
  if (auto st = deps_.signer_changes.SetPushSettings(
          {.SignerID = id, .PushToken = body.push_token, .Sandbox = body.is_sandbox, .PushPubKey = std::move(pubkey)});
      !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite),
                     st.error().message());
  }
  if (body.push_token.empty()) {
    log.Info("push_token_unregistered", {{"signer_id", id}});
  } else {
    // Logs ShortToken's form and the length instead of the token as received.
    log.Info("push_token_registered", {{"signer_id", id},
                                       {"token", core::signer::ShortToken(body.push_token)},
                                       {"token_chars", body.push_token.size()},
                                       {"env", body.is_sandbox ? "sandbox" : "production"}});
  }
  JSONObject o;
  o.Set("status", std::string("ok"));
  return WriteJSON(200, o);
}

// Here the caller is identified by a signature made with the registered key, not by the header.
// The checks run from cheap to costly: size, decoding, key shape, time, and only then the signer
// lookup and the verification.
Response API::SignerRequestKey(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  if (req.body.size() > kMaxRequestKeyBody) return ErrorJSON(400, "invalid request body");
  RequestKeyBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request body");
  auto key = base::Base64Decode(body.request_key);
  auto sig = base::Base64Decode(body.signature);
  if (body.signer_id.empty() || !key || !sig || sig->empty() || !core::signer::ValidatePushPubKey(*key)) {
    return ErrorJSON(400, "signer_id, request_key (P-256 point) and signature are required");
  }
  // Allows 300 seconds, that is five minutes. The timestamp is part of the signed text, so it
  // cannot be altered to fit without breaking the signature.
  if (!WithinSkew(body.ts, Duration::Seconds(300), deps_.clock.Now())) return ErrorJSON(400, "timestamp too old");
  port::SignerPtr s = deps_.signers.Get(body.signer_id);
  if (!s) return ErrorJSON(401, "unknown signer");
  // Built from the decoded key bytes, not from the base64 text, so the signing side must bind the
  // raw key as well.
  const std::string text = core::sig::RequestKeyBinding(body.signer_id, *key, body.ts);
  auto ok = core::sig::Verify(s->KeyType, s->PublicKey, base::AsBytes(text), *sig);
  // A verification that could not be carried out and one that said no are answered alike, with
  // 401.
  if (!ok || !*ok) {
    log.Warn("request_key_bad_signature", {{"signer_id", body.signer_id}});
    return ErrorJSON(401, "invalid signature");
  }
  // Only while the key that signed is still the signer's.
  auto set = deps_.signer_changes.SetRequestKey(
      {.SignerID = body.signer_id, .RequestKey = std::move(*key), .SignedWith = s->PublicKey});
  if (!set) return ErrorJSON(api::common::StatusOf(set.error()), set.error().message());
  // False means that the signer is gone or its key is no longer the one the signature was checked
  // with. `s` was read before the verification, so only this call can notice such a change.
  if (!*set) return ErrorJSON(401, "unknown signer");
  log.Info("request_key_registered", {{"signer_id", body.signer_id}});
  JSONObject o;
  o.Set("status", std::string("ok"));
  return WriteJSON(200, o);
}

namespace {

// Whose last-seen time a liveness call refreshes: the header's id, else the
// body's unless signed requests are required; empty: nobody.
std::string LivenessID(const Request& req, bool require_signed) {
  const std::string& header = req.Header(kKeyIDHeader);
  if (!header.empty()) return header;
  if (require_signed) return {};
  LivenessBody body;
  // The result is dropped on purpose: a liveness call with a missing or malformed body still
  // succeeds, and with no device_id read it refreshes nobody.
  static_cast<void>(DecodeBodyLenient(req, body));
  return body.device_id;
}

}  // namespace

// Answers 200 whether or not an id was found, and ignores what UpdateLastSeen finds, so the reply
// does not tell whether the signer exists.
Response API::Heartbeat(Request& req) {
  if (const std::string id = LivenessID(req, cfg_.RequireSignedRequests); !id.empty()) {
    deps_.signers.UpdateLastSeen(id);
  }
  JSONObject o;
  o.Set("status", std::string("ok"));
  return WriteJSON(200, o);
}

// Keeps no record of the receipt itself; it counts purely as a sign of life.
Response API::ReadReceipt(Request& req) { return Heartbeat(req); }

}  // namespace kovrin::api::phone
