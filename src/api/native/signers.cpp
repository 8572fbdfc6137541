// Approvers' phones: registration (with the root-enrolment and review
// shortcuts), the phone's own record and push settings, and the admins'
// listing, approval, revocation and renaming.
#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "api/common/error_status.h"
#include "api/common/body.h"
#include "api/native/onboard.h"
#include "api/common/views.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/server/server.h"
#include "crypto/digest.h"
#include "core/signer/push_token.h"

namespace kovrin::api::native {

namespace {

using core::signer::SignerRecord;
using onboard::CertDecision;

// SignerMe and SignerPushToken find the calling phone's record by this header alone and answer 401
// when it is empty.
constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

// SignerRegister insists on device_id and public_key only. The other fields may be empty, and an
// empty enroll_token or review_token simply skips that shortcut, leaving the phone to wait for an
// admin.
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

// Decoded leniently, so either field may arrive empty. An empty identity_cert skips the question
// to the CA, while the code is put to the check whatever it holds.
struct ApproveBody {
  std::string verification_code;
  std::string identity_cert;
};
void ReadJSON(json::ObjectReader& r, ApproveBody& b) {
  r.Field("verification_code", b.verification_code);
  r.Field("identity_cert", b.identity_cert);
}

struct RenameBody {
  std::string name;
};
void ReadJSON(json::ObjectReader& r, RenameBody& b) { r.Field("name", b.name); }

// Equal secrets, compared without leaking where they differ or how long the
// configured one is.
bool SameSecret(std::string_view given, std::string_view configured) {
  // Hashing first gives both sides the same length, so the comparison covers 32 bytes whatever
  // came in: a guess of 5 characters against a configured secret of 40 is still 32 bytes against
  // 32.
  const auto a = crypto::Sha256(given);
  const auto b = crypto::Sha256(configured);
  return crypto::ConstantTimeEqual(base::AsText(a), base::AsText(b));
}

using core::access::RoleOf;

using core::access::Outranks;

// Answers a phone that needs no further confirmation, which is why it carries no verification code
// or expiry, unlike the answer to a pending registration.
Response Approved(std::string_view status, const std::string& id, std::string_view role) {
  JSONObject o;
  o.Set("status", std::string(status));
  o.Set("signer_id", id);
  o.Set("role", std::string(role));
  o.Set("approved", true);
  return WriteJSON(200, o);
}

// Takes the record as it was before the promotion, so previous_role still shows the role being
// replaced. No admin takes part in a shortcut, so the signer is both actor and resource, and
// ActorRole is the new role: for an enrolment, target_role and ActorRole both read "root" and via
// reads "enroll_token".
core::ledger::NewEntryParams PromoteEntry(const SignerRecord& before, std::string_view role, std::string_view via) {
  core::ledger::NewEntryParams p;
  p.Action = "PROMOTE";
  p.ResourceType = "admin";
  p.ResourceID = before.SignerID;
  p.Payload = onboard::TextsPayload({{"name", before.Name},
                                     {"previous_role", before.Role},
                                     {"target_key_id", before.SignerID},
                                     {"target_role", std::string(role)},
                                     {"via", std::string(via)}});
  p.ActorKeyID = before.SignerID;
  p.ActorRole = std::string(role);
  return p;
}

}  // namespace

void API::NotifyAdminsPending(std::string_view topic, std::string_view id, std::string_view title,
                              std::string_view body) {
  deps_.notices->Pending(topic, id, title, body);
}

// Registers in memory first, writes the row second, then tries the enrolment token and after it
// the review token. Only a signer still pending after both gets a verification code back and is
// announced to the admins. Another request can revoke the signer between any two steps, so each
// reload of the record may find nothing and then answers 404.
Response API::SignerRegister(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  const logging::Logger elog = Clog(req, "enroll");
  RegisterBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  if (body.device_id.empty() || body.public_key.empty()) return ErrorJSON(400, "device_id and public_key required");
  auto key = base::Base64Decode(body.public_key);
  if (!key) return ErrorJSON(400, "invalid public_key encoding");
  const std::string& id = body.device_id;
  // Shared by the two ways an id can clash, with an enrolled device or with a known signer, so
  // that both give the same warning and the same 409.
  auto mismatch = [&] {
    log.Warn("signer_register_key_mismatch", {{"signer_id", id}});
    return ErrorJSON(409, StrCat(port::ErrIdentityKeyMismatch().message(), onboard::kRevokeFirst));
  };
  // One id names one key, whichever kind of peer holds it.
  if (deps_.devices != nullptr) {
    // A device under the same id with the same key is no conflict; only a different key stops the
    // registration.
    if (port::DevicePtr d = deps_.devices->Get(id); d && d->PublicKey != *key) return mismatch();
  }
  // Drawn before the registry is touched, so a failure here leaves nothing to undo.
  auto code = onboard::DrawVerificationCode();
  if (!code) return ErrorJSON(api::common::StatusOf(code.error()), code.error().message());

  SignerRecord fresh;
  fresh.SignerID = id;
  fresh.Name = body.name;
  fresh.PublicKey = *key;
  fresh.KeyType = body.key_type;
  fresh.Platform = body.platform;
  fresh.Model = body.model;
  fresh.OSVersion = body.os_version;
  fresh.VerificationCode = *code;
  // Must be read before Register, as a later look would already show the new registration. Null
  // means the id was unknown, and undoing then means deleting.
  const port::SignerPtr prior = deps_.signers->Get(id);  // put back if the row cannot be written
  if (auto st = deps_.signers->Register(std::move(fresh)); !st) {
    if (st.error().Is(port::ErrIdentityKeyMismatch())) return mismatch();
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite), st.error().message());
  }
  const Time now = clock_->Now();
  // Read back because fresh has been moved from, and because what the registry now holds for the
  // id, an earlier approval for example, decides everything that follows.
  port::SignerPtr live = deps_.signers->Get(id);
  if (!live) return ErrorJSON(404, "signer not found");  // revoked meanwhile
  // ApproveSigner refuses a pending signer whose code is empty or whose window has passed, so
  // either state gets the code drawn above. The reload that follows makes the row and the answer
  // carry that new code.
  if (!live->Approved && (live->VerificationCode.empty() || live->EnrollExpired(now, cfg_.SignerEnrollTTL))) {
    deps_.signers->ResetPending(id, *code);
    live = deps_.signers->Get(id);
    if (!live) return ErrorJSON(404, "signer not found");
  }
  // Keeps memory and store in step: when the row cannot be written, a known signer gets its prior
  // record back and a new one is removed. Without deps_.records there is no row to write and the
  // registry alone holds the signer.
  if (deps_.records != nullptr && !deps_.records->InsertSigner(*live)) {
    if (prior) {
      deps_.signers->UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec = *prior; });
    } else {
      deps_.signers->Delete(id);
    }
    return StoreWriteFailed();
  }

  // Approves the pending signer `id` with the enrolled key `key` as `role`,
  // saving it under the registry's lock; the record before, or none when it
  // changed meanwhile.
  // A failed save leaves the record as it was and sets `promote_unsaved`.
  bool promote_unsaved = false;
  auto promote = [&](std::string_view role) -> std::optional<SignerRecord> {
    std::optional<SignerRecord> before;
    const Time at = clock_->Now();
    // The condition is tested on the current record, not on live. If the signer was approved or
    // its key changed since live was read, the edit does not run and the caller gets none.
    deps_.signers->UpdateIfPresent(
        id, [&](const SignerRecord& cur) { return !cur.Approved && cur.PublicKey == *key; },
        [&](SignerRecord& rec) {
          // Copied before any field changes, since this copy is both the state to restore after a
          // failed save and the source of the ledger entry's previous_role.
          before = rec;
          rec.Approved = true;
          rec.ApprovedAt = at;
          rec.ApprovedBy = rec.SignerID;
          rec.Role = std::string(role);
          rec.VerificationCode.clear();
          rec.VerifyAttempts = 0;
          // Resetting before makes a failed save return none, just as a changed record does.
          // Callers must therefore look at promote_unsaved to tell a store failure, which ends the
          // request, from a lost race, which goes on with the reloaded record.
          if (deps_.records != nullptr && !deps_.records->SaveSigner(rec)) {
            rec = *before;
            before.reset();
            promote_unsaved = true;
          }
        });
    return before;
  };

  // An already approved phone skips this block, so a token it sends along is not consumed.
  if (!body.enroll_token.empty() && !live->Approved && deps_.enroll != nullptr) {
    constexpr std::string_view kRootExists = "a root already exists";
    constexpr std::string_view kRejected =
        "expired, already used, or minted by an earlier gateway start (each restart issues a new one)";
    // A first look without the guard. The token is then ignored rather than refused: the phone
    // stays pending and goes on to the ordinary approval.
    if (deps_.enroll->RootExists()) {
      elog.Warn("enroll_token_ignored", {{"reason", kRootExists}, {"signer_id", id}});
    } else {
      // Every road to a first root holds the guard and asks again under it,
      // so two roads racing cannot both find no root.
      std::unique_ptr<port::RootGuard::Hold> hold;
      // Stays true when no root guard is configured. It turns false only if Acquire fails, and
      // then the token is not consumed and the phone is left pending.
      bool guarded = true;
      if (deps_.root_guard != nullptr) {
        auto held = deps_.root_guard->Acquire();
        if (held) {
          // Moved out of the inner scope so that the guard stays held across the second root
          // check, the token and the promotion.
          hold = std::move(*held);
        } else {
          guarded = false;
          elog.Warn("enroll_token_rejected", {{"signer_id", id}, {"reason", held.error().message()}});
        }
      }
      if (guarded) {
        // The order of this chain matters: the token is consumed only after the second look for a
        // root, and the promotion follows only an accepted token. A phone that comes second under
        // the guard thus finds the root and leaves its token unspent.
        if (deps_.root_guard != nullptr && deps_.enroll->RootExists()) {
          elog.Warn("enroll_token_ignored", {{"reason", kRootExists}, {"signer_id", id}});
        } else if (!deps_.enroll->ConsumeToken(body.enroll_token)) {
          elog.Warn("enroll_token_rejected", {{"signer_id", id}, {"reason", kRejected}});
        } else if (std::optional<SignerRecord> before = promote("root")) {
          if (!onboard::AppendEntry(deps_.audit, elog, PromoteEntry(*before, "root", "enroll_token"))) {
            return LedgerAppendFailed();
          }
          // The promotion and its ledger entry are both done, so the guard can go before the
          // logging and the answer.
          hold.reset();
          elog.Info("root_bootstrapped", {{"via", "enroll_token"}, {"signer_id", id}, {"name", before->Name}});
          return Approved("approved", id, "root");
        } else if (promote_unsaved) {
          return StoreWriteFailed();
        }
      }
      // Reached when the token was not honoured or the record changed before the promotion. An
      // approval made meanwhile shows up in this reload and leads to the re-registered answer
      // below.
      live = deps_.signers->Get(id);
      if (!live) return ErrorJSON(404, "signer not found");
    }
  }

  // An empty configured token switches this shortcut off, so an empty value can never match. The
  // secrets are compared last, and only for a signer that is still pending.
  if (!body.review_token.empty() && !cfg_.ReviewToken.empty() && !live->Approved &&
      SameSecret(body.review_token, cfg_.ReviewToken)) {
    if (std::optional<SignerRecord> before = promote("super_admin")) {
      if (!onboard::AppendEntry(deps_.audit, log, PromoteEntry(*before, "super_admin", "review_token"))) {
        return LedgerAppendFailed();
      }
      log.Info("signer_auto_approved",
               {{"via", "review_token"}, {"signer_id", id}, {"name", before->Name}, {"role", "super_admin"}});
      return Approved("approved", id, "super_admin");
    }
    // None without promote_unsaved means another request changed the record first; the reload then
    // decides between the re-registered and the pending answer.
    if (promote_unsaved) return StoreWriteFailed();
    live = deps_.signers->Get(id);
    if (!live) return ErrorJSON(404, "signer not found");
  }

  // A phone approved earlier keeps its role when it registers again: it gets no code, and the
  // admins are not notified.
  if (live->Approved) {
    log.Info("signer_reregistered", {{"signer_id", id}, {"name", live->Name}, {"role", live->Role}});
    return Approved("re-registered", id, live->Role);
  }

  const std::string expires_at = live->EnrollExpiresAt(cfg_.SignerEnrollTTL).RFC3339();
  log.Info("signer_registered", {{"signer_id", id},
                                 {"name", live->Name},
                                 {"token_note", body.enroll_token.empty() ? "no enroll token" : "enroll token not honoured"},
                                 {"expires_at", expires_at}});
  // The label comes from an unauthenticated caller: cleaned and bounded
  // before it reaches a channel or a phone.
  std::string label = core::server::NormalizeName(body.name);
  // When nothing is left of the name after cleaning, the device id stands in, cleaned the same way
  // because it too comes from the caller.
  if (label.empty()) label = core::server::NormalizeName(id);
  NotifyAdminsPending("signer_pending", id, "New signer pending approval",
                      StrCat(label, " wants to join \xe2\x80\x94 tap to review"));
  JSONObject o;
  o.Set("status", std::string("registered"));
  o.Set("signer_id", id);
  o.Set("role", std::string("user"));
  o.Set("approved", false);
  // The notice to the admins leaves the code out. An admin's approval request has to carry it, so
  // it must travel from this answer to the admin.
  o.Set("verification_code", live->VerificationCode);
  o.Set("expires_at", expires_at);
  return WriteJSON(200, o);
}

// Serves pending and approved phones alike, and counts the read as a sign of life. The first
// lookup keeps an unknown id from being stamped; the second fetches the record after the stamp,
// and answers 404 if the signer was revoked in between.
Response API::SignerMe(Request& req) {
  const std::string& id = req.Header(kKeyIDHeader);
  if (id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required");
  if (!deps_.signers->Get(id)) return ErrorJSON(404, "signer not found");
  deps_.signers->UpdateLastSeen(id);
  const Time now = clock_->Now();
  // The result is dropped on purpose: a last_seen that cannot be stored is no reason to refuse the
  // phone its own record.
  if (deps_.records != nullptr) static_cast<void>(deps_.records->UpdateSignerField(id, "last_seen", now.RFC3339()));
  port::SignerPtr s = deps_.signers->Get(id);
  if (!s) return ErrorJSON(404, "signer not found");
  std::string approved_by_name;
  // The name is looked up at each read, so it follows a renamed approver and is empty once the
  // approver is gone. A phone promoted by a token is its own approver and sees its own name here.
  if (!s->ApprovedBy.empty()) {
    if (port::SignerPtr by = deps_.signers->Get(s->ApprovedBy)) approved_by_name = by->Name;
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
  // A deadline matters only while pending, so an approved phone gets an empty text instead of a
  // time.
  o.Set("expires_at", s->Approved ? std::string() : s->EnrollExpiresAt(cfg_.SignerEnrollTTL).RFC3339());
  o.Set("expired", s->EnrollExpired(now, cfg_.SignerEnrollTTL));
  o.Set("device_id", s->SignerID);
  return WriteJSON(200, o);
}

// The body, the signer and the push key are all checked before anything changes. The token is then
// set in one registry step, and the sandbox flag and key in a second, which also saves the row.
Response API::SignerPushToken(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  const std::string& id = req.Header(kKeyIDHeader);
  if (id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required");
  PushTokenBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  if (!deps_.signers->Get(id)) return ErrorJSON(404, "signer not found");
  std::optional<Bytes> pubkey;  // none: unchanged
  // Three cases: an absent field leaves pubkey none and the stored key alone; an empty text gives
  // an empty value, which clears the stored key; other text must decode to a valid point. An
  // uncompressed P-256 point has 65 bytes, so it takes 130 hex characters.
  if (body.push_pubkey) {
    pubkey.emplace();
    if (!body.push_pubkey->empty()) {
      auto k = base::HexDecode(*body.push_pubkey);
      if (!k || !core::signer::ValidatePushPubKey(*k)) {
        return ErrorJSON(400, "push_pubkey must be a hex-encoded uncompressed P-256 point");
      }
      *pubkey = std::move(*k);
    }
  }
  // Read before SetPushToken, because the undo below needs the old token and the record no longer
  // has it after that call.
  const port::SignerPtr prior = deps_.signers->Get(id);
  if (auto st = deps_.signers->SetPushToken(id, body.push_token); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite), st.error().message());
  }
  bool unsaved = false;
  deps_.signers->UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
    rec.PushSandbox = body.is_sandbox;
    if (pubkey) rec.PushPubKey = *pubkey;
    // The undo puts back the three push fields rather than the whole record, so a change made to
    // other fields since prior was read, a new name for instance, is not lost.
    if (deps_.records != nullptr && !deps_.records->SaveSigner(rec)) {
      unsaved = true;
      if (prior) {
        rec.PushToken = prior->PushToken;
        rec.PushSandbox = prior->PushSandbox;
        rec.PushPubKey = prior->PushPubKey;
      }
    }
  });
  if (unsaved) return StoreWriteFailed();
  if (body.push_token.empty()) {
    log.Info("push_token_unregistered", {{"signer_id", id}});
  } else {
    // The log gets a shortened token and the full length beside it, never the token as sent.
    log.Info("push_token_registered", {{"signer_id", id},
                                       {"token", core::signer::ShortToken(body.push_token)},
                                       {"token_chars", body.push_token.size()},
                                       {"env", body.is_sandbox ? "sandbox" : "production"}});
  }
  JSONObject o;
  o.Set("status", std::string("ok"));
  return WriteJSON(200, o);
}

Response API::ListSigners(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  // Read once, so that every signer in the list is judged expired or not at the same moment.
  const Time now = clock_->Now();
  std::vector<api::common::SignerViewValue> out;
  for (const port::SignerPtr& s : deps_.signers->List()) out.push_back(api::common::SignerView(*s, now, cfg_.SignerEnrollTTL));
  JSONObject o;
  o.Set("signers", out);
  return WriteJSON(200, o);
}

// The window, the code and the certificate are settled in that order before the signer is
// approved, so a certificate the CA rejects leaves it unapproved. The approval then takes two
// registry steps: Approve, and an edit that fills in the details and saves the row. The ledger
// entry comes last.
Response API::ApproveSigner(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  ApproveBody body;
  // A body that cannot be decoded is not refused here; the code check below gives the verdict on
  // whatever was read.
  static_cast<void>(DecodeBodyLenient(req, body));
  const std::string& id = req.PathValue("signerID");
  port::SignerPtr target = deps_.signers->Get(id);
  if (!target) return ErrorJSON(404, "signer not found");
  const Time now = clock_->Now();
  // A pending signer without a code cannot be confirmed: it registers again.
  if (!target->Approved && (target->VerificationCode.empty() || target->EnrollExpired(now, cfg_.SignerEnrollTTL))) {
    log.Warn("signer_approve_rejected",
             {{"reason", "registration window elapsed"},
              {"signer_id", id},
              {"expired_at", target->EnrollExpiresAt(cfg_.SignerEnrollTTL).RFC3339()}});
    return ErrorJSON(403, "registration request expired \xe2\x80\x94 ask the device to reopen the app and register again");
  }
  // The function passed in deletes the signer's row, for the case where the check removes the
  // signer. Without a store it reports success, so the removal is not held up by a row that does
  // not exist.
  const onboard::CodeCheck check = onboard::CheckCode(*deps_.signers, id, body.verification_code, [&] {
    return deps_.records == nullptr || deps_.records->DeleteSigner(id);
  });
  // Gone since the look above: a racing request removed it.
  if (!check.present) return ErrorJSON(404, "signer not found");
  if (check.unsaved) return StoreWriteFailed();
  // Must come before the test on wrong_attempts, as a removed signer has wrong attempts too. The
  // answers run "attempt 1/3", "attempt 2/3", and then the deletion.
  if (check.removed) {
    log.Warn("signer_deleted_wrong_code", {{"signer_id", id}, {"attempts", check.wrong_attempts}});
    return ErrorJSON(403, "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register");
  }
  if (check.wrong_attempts > 0) {
    return ErrorJSON(403, StrCat("invalid verification code (attempt ", check.wrong_attempts, "/3)"));
  }

  // Stays empty when no certificate was sent, and the edit below then leaves the record's
  // certificate as it is.
  std::optional<CertDecision> decision;
  Bytes cert;
  if (!body.identity_cert.empty()) {
    auto decoded = base::Base64Decode(body.identity_cert);
    if (!decoded) return ErrorJSON(400, "identity_cert is not valid base64");
    cert = std::move(*decoded);
    // Asked while no registry edit is under way, so waiting for the CA does not hold up other
    // requests on the registry.
    auto answer = AskCAForCert(id, cert, target->PublicKey, target->KeyType, target->Role);
    decision = onboard::DecideCert(answer);
    // Only a rejection ends the request; the other outcomes go on and are written into the record
    // by ApplyCertDecision. A parked certificate may come without any answer, hence the test
    // before ReasonCode is read. The rejected case reads the answer untested, so DecideCert must
    // return kRejected only when there is one.
    switch (*decision) {
      case CertDecision::kRejected:
        log.Warn("approve_identity_cert_rejected",
                 {{"signer_id", id}, {"reason_code", answer->ReasonCode}, {"reason", answer->Reason}});
        return onboard::CertRejected(*answer);
      case CertDecision::kParked:
        log.Info("approve_identity_cert_parked",
                 {{"signer_id", id}, {"reason_code", answer ? answer->ReasonCode : std::string()}});
        break;
      case CertDecision::kUnverified:
        log.Warn("approve_identity_cert_unverified", {{"signer_id", id}});
        break;
      case CertDecision::kAccepted:
        break;
    }
  }

  if (auto st = deps_.signers->Approve(id); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite), st.error().message());
  }
  // Filled only once the record is saved. If it is still empty and unsaved is false, the signer
  // vanished between Approve and this edit.
  std::optional<SignerRecord> after;
  bool unsaved = false;
  deps_.signers->UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
    const SignerRecord was = rec;
    if (decision) onboard::ApplyCertDecision(*decision, rec, cert, now);
    rec.ApprovedAt = now;
    rec.ApprovedBy = actor->SignerID;
    rec.VerificationCode.clear();
    rec.VerifyAttempts = 0;
    if (deps_.records != nullptr && !deps_.records->SaveSigner(rec)) {
      // Not approved after all: the row still holds the pending signer.
      rec = was;
      // The copy in was dates from after Approve and already reads approved, so the flag has to
      // come from target, which was read before.
      rec.Approved = target->Approved;
      unsaved = true;
      return;
    }
    after = rec;
  });
  if (unsaved) return StoreWriteFailed();
  if (!after) return ErrorJSON(500, StrCat("signer ", id, " not found"));

  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "admin";
  p.ResourceID = id;
  // Built from the record as saved, so name, role and certificate size are the values that were
  // kept; the size is 0 when the signer holds no certificate.
  p.Payload = onboard::TextsPayload({{"signer_id", id},
                                     {"name", after->Name},
                                     {"role", after->Role},
                                     {"approved_at", now.RFC3339()},
                                     {"approved_by", actor->SignerID},
                                     {"approved_by_name", actor->Name},
                                     {"identity_cert_size", std::to_string(after->IdentityCert.size())}});
  p.ActorKeyID = actor->SignerID;
  p.ActorRole = actor->Role;
  if (!onboard::AppendEntry(deps_.audit, log, std::move(p))) return LedgerAppendFailed();
  log.Info("signer_approved",
           {{"signer_id", id},
            {"approved_by", actor->Name.empty() ? actor->SignerID : StrCat(actor->Name, " (", actor->SignerID, ")")},
            {"identity_cert_bytes", after->IdentityCert.size()}});
  JSONObject o;
  o.Set("status", std::string("approved"));
  return WriteJSON(200, o);
}

Response API::RevokeSigner(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  const std::string& id = req.PathValue("signerID");
  // The checks and the removal are one registry step on the record as it is
  // then, so a role raised meanwhile (to root, say) is seen. The row goes
  // inside that step: a signer put back after a failed delete could have
  // missed changes made to it meanwhile.
  std::optional<Response> refused;
  port::SignerPtr target;
  const bool present = deps_.signers->Edit(id, [&](SignerRecord& cur) {
    // The order decides which refusal is given: a root who names itself is told that a root cannot
    // be revoked, not that nobody can revoke themselves.
    if (RoleOf(cur) == core::access::Role::kRoot) {
      refused = ErrorJSON(403, "cannot revoke root signer");
    } else if (id == actor->SignerID) {
      refused = ErrorJSON(403, "cannot revoke yourself");
    } else if (!Outranks(*actor, cur.Role)) {
      // As for the signed admin action: nobody removes a signer of its own
      // rank or above (an admin cannot remove a super_admin).
      refused = ErrorJSON(403, StrCat(actor->Role, " cannot revoke a ", cur.Role, " signer"));
    } else if (deps_.records != nullptr && !deps_.records->DeleteSigner(id)) {
      // The delete is tried only after every refusal has been ruled out. If it fails, the signer
      // stays in the registry too, so memory and store still agree.
      refused = StoreWriteFailed();
    }
    if (refused) return port::EditVerdict::kKeep;
    // The ledger entry and the log need the name and role after the record has left the registry,
    // so a copy is kept.
    target = std::make_shared<const SignerRecord>(cur);
    return port::EditVerdict::kRemove;
  });
  if (!present) return ErrorJSON(404, "signer not found");
  if (refused) return std::move(*refused);
  core::ledger::NewEntryParams p;
  p.Action = "REVOKE";
  p.ResourceType = "admin";
  p.ResourceID = id;
  p.Payload = onboard::TextsPayload({{"signer_id", id}, {"name", target->Name}, {"role", target->Role}});
  p.ActorKeyID = actor->SignerID;
  p.ActorRole = actor->Role;
  if (!onboard::AppendEntry(deps_.audit, log, std::move(p))) return LedgerAppendFailed();
  log.Info("signer_revoked", {{"signer_id", id}, {"name", target->Name}});
  JSONObject o;
  o.Set("status", std::string("revoked"));
  return WriteJSON(200, o);
}

// Signers may rename themselves without being admins. Renaming someone else takes an admin whose
// role may still edit a name of that age.
Response API::UpdateSigner(Request& req) {
  const logging::Logger log = Clog(req, "signer");
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("signerID");
  if (id != actor->SignerID) {
    if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "only admin+ can rename another signer");
    // An unknown id is not answered here; it falls through to the rename, which finds no record
    // and gives the 404.
    if (port::SignerPtr target = deps_.signers->Get(id)) {
      if (!RoleOf(actor->Role).CanEditAlias(target->RegisteredAt, *clock_)) {
        return ErrorJSON(403, "signer registered > 7 days ago \xe2\x80\x94 only super_admin or root can edit alias");
      }
    }
  }
  RenameBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  std::string old_name;
  const bool present = deps_.signers->UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
    // Taken in the same step as the change, so it is exactly the name being replaced and the right
    // one to put back if the store refuses the new one.
    old_name = rec.Name;
    rec.Name = body.name;
  });
  if (!present) return ErrorJSON(404, "signer not found");
  if (deps_.records != nullptr && !deps_.records->UpdateSignerField(id, "name", body.name)) {
    deps_.signers->UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec.Name = old_name; });
    return StoreWriteFailed();
  }
  log.Info("signer_renamed", {{"actor", actor->SignerID}, {"signer_id", id}, {"name", body.name}});
  JSONObject o;
  o.Set("status", std::string("updated"));
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::native
