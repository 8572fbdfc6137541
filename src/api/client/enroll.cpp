// Workstation clients' enrolment: the device waits for an admin's signed
// approval, with a verification code the admin types in.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/client/api.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/onboard.h"
#include "api/common/request.h"
#include "base/strings.h"
#include "core/server/server.h"

namespace kovrin::api::client {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::StoreWriteFailed;

using core::device::EnrolledDevice;

constexpr size_t kMaxEnrollBody = 8192;

struct EnrollBody {
  std::string device_id;
  std::string name;
  std::string hostname;
  std::string os_type;
  std::string os_version;
  std::string public_key;
  std::string key_type;
  std::string key_source;
  std::string fallback_reason;
};
void ReadJSON(json::ObjectReader& r, EnrollBody& b) {
  r.Field("device_id", b.device_id);
  r.Field("name", b.name);
  r.Field("hostname", b.hostname);
  r.Field("os_type", b.os_type);
  r.Field("os_version", b.os_version);
  r.Field("public_key", b.public_key);
  r.Field("key_type", b.key_type);
  r.Field("key_source", b.key_source);
  r.Field("fallback_reason", b.fallback_reason);
}

}  // namespace

Response API::DeviceEnroll(Request& req) {
  const logging::Logger log = Clog(req, "device");
  if (req.body.size() > kMaxEnrollBody) return ErrorJSON(400, "invalid request");
  EnrollBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  if (body.device_id.empty() || body.public_key.empty()) return ErrorJSON(400, "device_id and public_key required");
  auto key = base::Base64Decode(body.public_key);
  if (!key) return ErrorJSON(400, "invalid public_key encoding");
  const std::string& id = body.device_id;
  auto mismatch = [&] {
    log.Warn("device_enroll_key_mismatch", {{"device_id", id}});
    return ErrorJSON(409, StrCat(port::ErrIdentityKeyMismatch().message(), api::common::kRevokeFirst));
  };
  // One id names one key, whichever kind of peer holds it.
  if (port::SignerPtr s = deps_.signers.Get(id); s && s->PublicKey != *key) return mismatch();

  const core::device::KeyClaim claim = core::device::NormalizeKeyClaim(body.key_source, body.fallback_reason);
  const port::DevicePtr existing = deps_.devices.Get(id);
  const bool had_source = existing && !existing->KeySource.empty();
  const bool refused = existing && existing->KeyClaimConflicts(claim.KeySource, claim.FallbackReason);

  auto code = api::common::DrawVerificationCode();
  if (!code) return ErrorJSON(api::common::StatusOf(code.error()), code.error().message());
  EnrolledDevice fresh;
  fresh.DeviceID = id;
  fresh.Name = body.name;
  fresh.Hostname = body.hostname;
  fresh.OSType = body.os_type;
  fresh.OSVersion = body.os_version;
  fresh.PublicKey = *key;
  fresh.KeyType = body.key_type;
  fresh.KeySource = claim.KeySource;
  fresh.FallbackReason = claim.FallbackReason;
  fresh.VerificationCode = *code;
  if (auto st = deps_.devices.Enroll(std::move(fresh)); !st) {
    if (st.error().Is(port::ErrIdentityKeyMismatch())) return mismatch();
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite),
                     st.error().message());
  }
  if (refused) {
    log.Warn("device_key_claim_change_refused", {{"device_id", id},
                                                 {"recorded_source", existing->KeySource},
                                                 {"recorded_reason", existing->FallbackReason},
                                                 {"claimed_source", claim.KeySource},
                                                 {"claimed_reason", claim.FallbackReason}});
  }
  port::DevicePtr live = deps_.devices.Get(id);
  if (!live) return ErrorJSON(404, "device not found");  // deleted meanwhile
  if (existing && !had_source && !live->KeySource.empty()) {
    log.Info("device_key_claim_recorded",
             {{"device_id", id}, {"source", live->KeySource}, {"reason", live->FallbackReason}});
  }
  const Time now = deps_.clock.Now();
  if (!live->Approved && (live->VerificationCode.empty() || live->EnrollExpired(now))) {
    deps_.devices.ResetPending(id, *code);
    live = deps_.devices.Get(id);
    if (!live) return ErrorJSON(404, "device not found");
  }
  if (!deps_.records.InsertDevice(*live)) {
    if (existing) {
      deps_.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) { rec = *existing; });
    } else {
      deps_.devices.Delete(id);
    }
    return StoreWriteFailed();
  }

  if (live->Approved) {
    log.Info("device_reenrolled", {{"device_id", id}, {"name", live->Name}, {"hostname", live->Hostname}});
    JSONObject o;
    o.Set("status", std::string("re-enrolled"));
    o.Set("device_id", id);
    o.Set("approved", true);
    return WriteJSON(200, o);
  }
  const std::string expires_at = live->EnrollExpiresAt().RFC3339();
  log.Info("device_enrolled",
           {{"device_id", id}, {"name", live->Name}, {"hostname", live->Hostname}, {"expires_at", expires_at}});
  // The label comes from an unauthenticated caller: cleaned and bounded
  // before it reaches a channel or a phone.
  std::string label = body.name.empty() ? id : body.name;
  if (!body.hostname.empty()) label = StrCat(label, "@", body.hostname);
  deps_.notices.Pending("device_pending", id, "New device pending approval",
                        StrCat(core::server::NormalizeName(label), " enrolled \xe2\x80\x94 tap to review"));
  JSONObject o;
  o.Set("status", std::string("enrolled"));
  o.Set("device_id", id);
  o.Set("approved", false);
  o.Set("verification_code", live->VerificationCode);
  o.Set("expires_at", expires_at);
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::client
