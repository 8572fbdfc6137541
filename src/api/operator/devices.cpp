// Enrolled workstation clients as the admins manage them: listing and
// reading, the signed approval, revocation and deletion, renaming and
// ownership.
#include "api/operator/devices.h"

#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/routes.h"
#include "api/common/views.h"
#include "api/operator/onboard.h"
#include "core/access/signer_role.h"
#include "port/admin.h"
#include "port/admin_devices.h"
#include "port/cert_question.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBodyLenient;

namespace {

using core::device::EnrolledDevice;

// A client that names itself here can read its own record in GetEnrolledDevice without a signer's
// login.
constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

// Signature and timestamp travel on together as the confirmation, the other fields beside them.
// Empty fields are passed on as they are, for device_changes to judge.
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

// A missing name reaches Update as an empty text, whereas owner_signer_id keeps absent and empty
// apart.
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
  // Drops the closing brace so more fields can be appended, then closes the object again: {"a":1}
  // becomes {"a":1,"expired":false}. This relies on the encoded device being an object with at
  // least one field and nothing after its brace, because a comma is always written next.
  out.pop_back();
  if (!v.ExpiresAt.empty()) out += ",\"expires_at\":" + json::QuoteString(v.ExpiresAt);
  out += v.Expired ? ",\"expired\":true}" : ",\"expired\":false}";
  w.Raw(out);
}
DeviceViewValue DeviceView(const EnrolledDevice& d, Time now) {
  DeviceViewValue v;
  v.Device = d;
  // Left empty for an approved device, which makes the writer omit "expires_at" altogether instead
  // of sending an empty value.
  if (!d.Approved) v.ExpiresAt = d.EnrollExpiresAt().RFC3339();
  v.Expired = d.EnrollExpired(now);
  return v;
}

Response Signed(std::string_view status, const std::string& actor_id) {
  JSONObject o;
  o.Set("status", std::string(status));
  o.Set("signed_by", actor_id);
  return WriteJSON(200, o);
}

// A refused or failed change, answered by its kind; a CA's refusal of the
// identity certificate with its reason code.
Response Refused(const Error& e) {
  // Tested before the general mapping, which would pass on only a status and a message and lose
  // the CA's answer.
  if (const auto* cert = e.As<port::IdentityCertRefused>()) return onboard::CertRejected(cert->Answer);
  return ErrorJSON(api::common::StatusOf(e), e.message());
}

// Used by revocation and deletion. A body that cannot be decoded is not refused here;
// device_changes receives whatever was read and its verdict comes back through Refused.
port::DeviceConfirmation ConfirmationOf(Request& req) {
  SignedBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  return {.Signature = std::move(body.signature), .Timestamp = std::move(body.timestamp)};
}

}  // namespace

std::vector<Served> DeviceRoutes::Handlers() {
  // Built once and shared, as it holds only patterns and member pointers; Bind pairs them with
  // this particular object.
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

// Admins see every device, or those of the owner they name. Anyone else is held to their own:
// naming no owner or themselves gives the same list, and naming another signer gives 403.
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
  // The filter is captured by reference, which holds because keep is used only before this method
  // returns. For an admin who names no owner, keep stays empty and no device is filtered by owner.
  if (!filter.empty()) keep = [&filter](const EnrolledDevice& d) { return d.OwnerSignerID == filter; };
  return WriteJSON(200, api::common::DeviceList(all, keep));
}

Response DeviceRoutes::GetEnrolledDevice(Request& req) {
  const std::string& id = req.PathValue("deviceID");
  const Time now = f_.deps.clock.Now();
  // A client reads its own record, approved or not.
  if (req.Header(kKeyIDHeader) == id) {
    // If no device has this id, the request goes on to the signer checks, so a client whose record
    // is gone gets 401 unless it also authenticates as a signer. The 404 below is reached by
    // admins only.
    if (port::DevicePtr d = f_.deps.devices.Get(id)) return adapter::httpapi::WriteJSON(200, DeviceView(*d, now));
  }
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  port::DevicePtr d = f_.deps.devices.Get(id);
  if (!d) return ErrorJSON(404, "device not found");
  return adapter::httpapi::WriteJSON(200, DeviceView(*d, now));
}

Response DeviceRoutes::ApproveEnrolledDevice(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  ApproveBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  const port::DeviceApproval in{.DeviceID = req.PathValue("deviceID"),
                                .Confirmation = {.Signature = body.signature, .Timestamp = body.timestamp},
                                .VerificationCode = body.verification_code,
                                .IdentityCert = body.identity_cert,
                                .OwnerSignerID = body.owner_signer_id};
  // This route requires only a known signer and makes no admin test of its own. The actor goes
  // along with the request, and any refusal by device_changes, a certificate the CA turned down
  // included, is answered by Refused.
  auto done = f_.deps.device_changes.Approve(f_.RouteActor(req, *actor, /*signed_by_role=*/true), in);
  if (!done) return Refused(done.error());
  return Signed("approved", actor->SignerID);
}

Response DeviceRoutes::RevokeEnrolledDevice(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  // The id comes from the path and the confirmation from the body, so the body need not name the
  // device.
  if (auto st = f_.deps.device_changes.Revoke(f_.RouteActor(req, *actor, /*signed_by_role=*/true),
                                              req.PathValue("deviceID"), ConfirmationOf(req));
      !st) {
    return Refused(st.error());
  }
  return Signed("revoked", actor->SignerID);
}

// Unlike approval, revocation and deletion, an update carries no signature or timestamp, and its
// answer names no signer.
Response DeviceRoutes::UpdateEnrolledDevice(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  UpdateBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  const port::DeviceUpdate in{
      .DeviceID = req.PathValue("deviceID"), .Name = body.name, .OwnerSignerID = body.owner_signer_id};
  if (auto st = f_.deps.device_changes.Update(f_.RouteActor(req, *actor, /*signed_by_role=*/true), in); !st)
    return Refused(st.error());
  return Family::Done("updated");
}

Response DeviceRoutes::DeleteEnrolledDevice(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "signer authentication required");
  // Takes the same signed confirmation as a revocation; only the change asked for and the status
  // in the answer differ.
  if (auto st = f_.deps.device_changes.Delete(f_.RouteActor(req, *actor, /*signed_by_role=*/true),
                                              req.PathValue("deviceID"), ConfirmationOf(req));
      !st) {
    return Refused(st.error());
  }
  return Signed("deleted", actor->SignerID);
}

}  // namespace kovrin::api::operators
