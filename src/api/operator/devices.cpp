// Enrolled workstation clients as the admins manage them: listing and
// reading, the signed approval, revocation and deletion, renaming and
// ownership.
#include "api/operator/devices.h"

#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/onboard.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "api/common/views.h"
#include "api/operator/onboard.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/server/server.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBodyLenient;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::device::EnrolledDevice;

constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

struct ApproveBody {
  std::string signature;
  std::string timestamp;
  std::string verification_code;
  std::string identity_cert;
  std::string owner_signer_id;
};
void ReadJSON(json::ObjectReader& r, ApproveBody& b) {
  r.Field("signature", b.signature);
  r.Field("timestamp", b.timestamp);
  r.Field("verification_code", b.verification_code);
  r.Field("identity_cert", b.identity_cert);
  r.Field("owner_signer_id", b.owner_signer_id);
}

struct SignedBody {
  std::string signature;
  std::string timestamp;
};
void ReadJSON(json::ObjectReader& r, SignedBody& b) {
  r.Field("signature", b.signature);
  r.Field("timestamp", b.timestamp);
}

struct UpdateBody {
  std::string name;
  std::optional<std::string> owner_signer_id;  // absent or null: unchanged
};
void ReadJSON(json::ObjectReader& r, UpdateBody& b) {
  r.Field("name", b.name);
  r.Field("owner_signer_id", b.owner_signer_id);
}

// A device as the API shows it: the record, then "expires_at" while pending
// and "expired".
struct DeviceViewValue {
  EnrolledDevice Device;
  std::string ExpiresAt;
  bool Expired = false;
};
void WriteJSON(json::Writer& w, const DeviceViewValue& v) {
  std::string out = json::Encode(v.Device);
  out.pop_back();
  if (!v.ExpiresAt.empty()) out += ",\"expires_at\":" + json::QuoteString(v.ExpiresAt);
  out += v.Expired ? ",\"expired\":true}" : ",\"expired\":false}";
  w.Raw(out);
}
DeviceViewValue DeviceView(const EnrolledDevice& d, Time now) {
  DeviceViewValue v;
  v.Device = d;
  if (!d.Approved) v.ExpiresAt = d.EnrollExpiresAt().RFC3339();
  v.Expired = d.EnrollExpired(now);
  return v;
}

using core::access::RoleOf;

Response Signed(std::string_view status, const std::string& actor_id) {
  JSONObject o;
  o.Set("status", std::string(status));
  o.Set("signed_by", actor_id);
  return WriteJSON(200, o);
}

// Whether `sig_b64` is the actor's signature over word:device:timestamp.
// nullopt: not base64.
std::optional<bool> VerifyConfirmation(const port::SignerCRUD& signers, const core::signer::SignerRecord& actor,
                                       std::string_view word, std::string_view device_id, std::string_view timestamp,
                                       const std::string& sig_b64, Bytes& sig_out) {
  auto sig = base::Base64Decode(sig_b64);
  if (!sig) return std::nullopt;
  const std::string text = StrCat(word, ":", device_id, ":", timestamp);
  auto ok = signers.VerifySignature(actor.SignerID, base::AsBytes(text), *sig);
  sig_out = std::move(*sig);
  return ok && *ok;
}

// The refusal of a revocation or deletion without the actor's signed
// confirmation of `word` on the device in the path; nullopt, with the
// signature in `sig_out`, when the body carries a good one.
std::optional<Response> RefuseUnconfirmed(const port::SignerCRUD& signers, Request& req,
                                          const core::signer::SignerRecord& actor, std::string_view word,
                                          Bytes& sig_out) {
  SignedBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  if (body.signature.empty()) return ErrorJSON(400, "signature required");
  std::optional<bool> good =
      VerifyConfirmation(signers, actor, word, req.PathValue("deviceID"), body.timestamp, body.signature, sig_out);
  if (!good || !*good) return ErrorJSON(403, "invalid signature");
  return std::nullopt;
}

}  // namespace

namespace {

// The ledger entry of an admin's change to a device, carrying the admin's
// signed confirmation.
core::ledger::NewEntryParams DeviceEntry(std::string_view action, const std::string& device_id,
                                         const core::signer::SignerRecord& actor, Bytes sig, Time now,
                                         std::map<std::string, std::string> payload) {
  core::ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = "system";
  p.ResourceID = device_id;
  payload["device_id"] = device_id;
  p.Payload = api::common::TextsPayload(payload);
  p.ActorKeyID = actor.SignerID;
  p.ActorRole = actor.Role;
  core::ledger::Signature s;
  s.CertFingerprint = actor.SignerID;
  s.Role = actor.Role;
  s.Sig = std::move(sig);
  s.SignedAt = now.UTC();
  p.Signatures.push_back(std::move(s));
  return p;
}

}  // namespace

std::vector<Served> DeviceRoutes::Handlers() {
  static const api::common::Endpoint<DeviceRoutes> table[] = {
      {"GET /v1/devices", &DeviceRoutes::ListEnrolledDevices},
      {"GET /v1/devices/{deviceID}", &DeviceRoutes::GetEnrolledDevice},
      {"POST /v1/devices/{deviceID}/approve", &DeviceRoutes::ApproveEnrolledDevice},
      {"POST /v1/devices/{deviceID}/revoke", &DeviceRoutes::RevokeEnrolledDevice},
      {"PUT /v1/devices/{deviceID}", &DeviceRoutes::UpdateEnrolledDevice},
      {"DELETE /v1/devices/{deviceID}", &DeviceRoutes::DeleteEnrolledDevice},
  };
  return api::common::Bind(*this, table);
}

Response DeviceRoutes::ListEnrolledDevices(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& owner = req.Query("owner");
  std::string filter = owner;
  if (!core::access::IsAdmin(*actor)) {
    if (!owner.empty() && owner != actor->SignerID) {
      return ErrorJSON(403, "admin role required to list another signer's devices");
    }
    filter = actor->SignerID;
  }
  std::vector<EnrolledDevice> all;
  for (const port::DevicePtr& d : f_.deps.devices.List()) all.push_back(*d);
  std::function<bool(const EnrolledDevice&)> keep;
  if (!filter.empty()) keep = [&filter](const EnrolledDevice& d) { return d.OwnerSignerID == filter; };
  return WriteJSON(200, api::common::DeviceList(all, keep));
}

Response DeviceRoutes::GetEnrolledDevice(Request& req) {
  const std::string& id = req.PathValue("deviceID");
  const Time now = f_.deps.clock.Now();
  // A client reads its own record, approved or not.
  if (req.Header(kKeyIDHeader) == id) {
    if (port::DevicePtr d = f_.deps.devices.Get(id)) return adapter::httpapi::WriteJSON(200, DeviceView(*d, now));
  }
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  port::DevicePtr d = f_.deps.devices.Get(id);
  if (!d) return ErrorJSON(404, "device not found");
  return adapter::httpapi::WriteJSON(200, DeviceView(*d, now));
}

static std::optional<std::string> ValidateOwnerOf(const port::SignerCRUD& signers, const std::string& signer_id) {
  port::SignerPtr s = signers.Get(signer_id);
  if (!s) return StrCat("owner_signer_id ", Quote(signer_id), " is not a registered signer");
  if (!s->Approved) return StrCat("owner_signer_id ", Quote(signer_id), " names a signer that is not approved yet");
  return std::nullopt;
}

Response DeviceRoutes::ApproveEnrolledDevice(Request& req) {
  const logging::Logger log = f_.Clog(req, "device");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  if (!RoleOf(actor->Role).CanApproveDevice()) return ErrorJSON(403, "admin role required");
  ApproveBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  if (body.signature.empty())
    return ErrorJSON(400, "signature required \xe2\x80\x94 signer must sign the approve action");
  const std::string& id = req.PathValue("deviceID");
  port::DevicePtr d = f_.deps.devices.Get(id);
  if (!d) return ErrorJSON(404, "device not found");
  const Time now = f_.deps.clock.Now();
  if (d->EnrollExpired(now)) {
    log.Warn(
        "device_approve_rejected",
        {{"reason", "enrollment window elapsed"}, {"device_id", id}, {"expired_at", d->EnrollExpiresAt().RFC3339()}});
    return ErrorJSON(403, "enrollment request expired \xe2\x80\x94 device must re-enroll to get a fresh code");
  }
  const onboard::CodeCheck check = onboard::CheckCode(f_.deps.devices, id, body.verification_code,
                                                      [&] { return f_.deps.records.DeleteDevice(id).ok(); });
  // Gone since the look above: a racing request removed it.
  if (!check.present) return ErrorJSON(404, "device not found");
  if (check.unsaved) return StoreWriteFailed();
  if (check.removed) {
    log.Warn("device_deleted_wrong_code", {{"device_id", id}, {"attempts", check.wrong_attempts}});
    return ErrorJSON(403, "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll");
  }
  if (check.wrong_attempts > 0) {
    return ErrorJSON(403, StrCat("invalid verification code (attempt ", check.wrong_attempts, "/3)"));
  }
  Bytes sig;
  std::optional<bool> good =
      VerifyConfirmation(f_.deps.signers, *actor, "approve", id, body.timestamp, body.signature, sig);
  if (!good) return ErrorJSON(400, "invalid signature encoding");
  if (!*good) return ErrorJSON(403, "invalid signature \xe2\x80\x94 signer verification failed");

  std::optional<std::pair<Bytes, bool>> cert;  // the certificate and whether a CA confirmed it
  if (!body.identity_cert.empty()) {
    auto decoded = base::Base64Decode(body.identity_cert);
    if (!decoded) return ErrorJSON(400, "identity_cert is not valid base64");
    auto answer = f_.AskCAForCert(id, *decoded, d->PublicKey, d->KeyType, "user_device");
    if (answer && !answer->Valid) {
      log.Warn("approve_device_cert_refused",
               {{"device_id", id}, {"reason_code", answer->ReasonCode}, {"reason", answer->Reason}});
      return onboard::CertRejected(*answer);
    }
    if (!answer) {
      log.Warn("approve_device_cert_stored_unverified", {{"device_id", id}, {"ask_error", answer.error().message()}});
    }
    cert.emplace(std::move(*decoded), answer.ok());
  }
  if (!body.owner_signer_id.empty()) {
    if (auto e = ValidateOwnerOf(f_.deps.signers, body.owner_signer_id)) return ErrorJSON(400, *e);
  }

  std::optional<EnrolledDevice> after;
  bool unsaved = false;
  const bool present = f_.deps.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) {
    const EnrolledDevice was = rec;
    if (cert) {
      rec.IdentityCert = cert->first;
      rec.IdentityCertVerified = cert->second;
    }
    if (!body.owner_signer_id.empty()) rec.OwnerSignerID = body.owner_signer_id;
    rec.Approved = true;
    rec.EnrolledBy = actor->SignerID;
    rec.ApprovedAt = now;
    rec.VerificationCode.clear();
    rec.VerifyAttempts = 0;
    if (!f_.deps.records.SaveDevice(rec)) {
      rec = was;  // the row still holds the pending device
      unsaved = true;
      return;
    }
    after = rec;
  });
  if (!present) return ErrorJSON(404, StrCat("device ", id, " not found"));
  if (unsaved) return StoreWriteFailed();
  if (!api::common::AppendEntry(
          f_.deps.audit, log,
          DeviceEntry("UPDATE", id, *actor, std::move(sig), now,
                      {{"approved_by", actor->SignerID}, {"owner_signer_id", after->OwnerSignerID}}))) {
    return LedgerAppendFailed();
  }
  log.Info("device_approved", {{"device_id", id},
                               {"approved_by", actor->SignerID},
                               {"owner", after->OwnerSignerID},
                               {"identity_cert_bytes", after->IdentityCert.size()}});
  return Signed("approved", actor->SignerID);
}

Response DeviceRoutes::RevokeEnrolledDevice(Request& req) {
  const logging::Logger log = f_.Clog(req, "device");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  if (!RoleOf(actor->Role).CanApproveDevice()) return ErrorJSON(403, "admin role required");
  Bytes sig;
  if (auto refused = RefuseUnconfirmed(f_.deps.signers, req, *actor, "revoke", sig)) return std::move(*refused);
  const std::string& id = req.PathValue("deviceID");
  const bool existed = f_.deps.devices.Get(id) != nullptr;
  // The row first: a device must not stay approved in the database while
  // this gateway answers it revoked.
  if (!f_.deps.records.UpdateDeviceField(id, "approved", int64_t{0})) {
    return StoreWriteFailed();
  }
  f_.deps.devices.Revoke(id);
  log.Info("device_revoked", {{"device_id", id}, {"revoked_by", actor->SignerID}});
  // An id that names no device changed nothing, so nothing is recorded.
  if (existed && !api::common::AppendEntry(
                     f_.deps.audit, log, DeviceEntry("REVOKE", id, *actor, std::move(sig), f_.deps.clock.Now(), {}))) {
    return LedgerAppendFailed();
  }
  return Signed("revoked", actor->SignerID);
}

Response DeviceRoutes::UpdateEnrolledDevice(Request& req) {
  const logging::Logger log = f_.Clog(req, "device");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  UpdateBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  const std::string& id = req.PathValue("deviceID");
  port::DevicePtr d = f_.deps.devices.Get(id);
  if (!d) return ErrorJSON(404, "device not found");
  const bool admin = core::access::IsAdmin(*actor);
  if (!body.name.empty() && !admin && d->OwnerSignerID != actor->SignerID) {
    return ErrorJSON(403, "only an admin or the device's owner can rename it");
  }
  if (body.owner_signer_id && !admin) return ErrorJSON(403, "insufficient role to change device ownership");
  if (body.owner_signer_id && !body.owner_signer_id->empty()) {
    if (auto e = ValidateOwnerOf(f_.deps.signers, *body.owner_signer_id)) return ErrorJSON(400, *e);
  }
  std::string old_name;
  std::string old_owner;
  const bool present = f_.deps.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) {
    old_name = rec.Name;
    old_owner = rec.OwnerSignerID;
    if (!body.name.empty()) rec.Name = body.name;
    if (body.owner_signer_id) rec.OwnerSignerID = *body.owner_signer_id;
  });
  if (!present) return ErrorJSON(404, "device not found");
  const bool name_saved = body.name.empty() || f_.deps.records.UpdateDeviceField(id, "name", body.name).ok();
  if (!name_saved ||
      (body.owner_signer_id && !f_.deps.records.UpdateDeviceField(id, "owner_signer_id", *body.owner_signer_id))) {
    f_.deps.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) {
      rec.Name = old_name;
      rec.OwnerSignerID = old_owner;
    });
    // The name reached the row before the owner's write failed: it goes back too.
    if (name_saved && !body.name.empty()) (void)f_.deps.records.UpdateDeviceField(id, "name", old_name);
    return StoreWriteFailed();
  }
  if (body.owner_signer_id) {
    log.Info("device_owner_set", {{"device_id", id}, {"owner", *body.owner_signer_id}, {"by", actor->SignerID}});
  }
  JSONObject o;
  o.Set("status", std::string("updated"));
  return WriteJSON(200, o);
}

Response DeviceRoutes::DeleteEnrolledDevice(Request& req) {
  const logging::Logger log = f_.Clog(req, "device");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  if (!RoleOf(actor->Role).CanDeleteDevice()) return ErrorJSON(403, "only root or super_admin can delete devices");
  Bytes sig;
  if (auto refused = RefuseUnconfirmed(f_.deps.signers, req, *actor, "delete", sig)) return std::move(*refused);
  const std::string& id = req.PathValue("deviceID");
  port::DevicePtr d = f_.deps.devices.Get(id);
  if (!d) return ErrorJSON(404, "device not found");
  if (d->Approved) return ErrorJSON(409, "cannot delete an approved device \xe2\x80\x94 revoke it first");
  if (!f_.deps.records.DeleteDevice(id)) return StoreWriteFailed();
  f_.deps.devices.Delete(id);
  log.Info("device_deleted", {{"device_id", id}, {"deleted_by", actor->SignerID}});
  if (!api::common::AppendEntry(f_.deps.audit, log,
                                DeviceEntry("DELETE", id, *actor, std::move(sig), f_.deps.clock.Now(), {}))) {
    return LedgerAppendFailed();
  }
  return Signed("deleted", actor->SignerID);
}

}  // namespace kovrin::api::operators
