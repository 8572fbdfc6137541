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
#include "port/admin_devices.h"
#include "port/identity_errors.h"

namespace kovrin::api::client {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;

// In bytes, tested before any parsing: a body of exactly 8192 goes on to the decoder, one of 8193
// is refused.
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
// Runs inside DecodeBody. A member that is null leaves its string empty, so DeviceEnroll needs to
// test only for empty; a member of the wrong type fails the whole body.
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

// Checks the body, then hands the device and a fresh code to Enroll, whose record decides between
// two 200 answers: an approved device is told so and the call ends, any other raises a notice to
// the admins and gets its code and expiry.
Response API::DeviceEnroll(Request& req) {
  if (req.body.size() > kMaxEnrollBody) return ErrorJSON(400, "invalid request");
  EnrollBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  if (body.device_id.empty() || body.public_key.empty()) return ErrorJSON(400, "device_id and public_key required");
  auto key = base::Base64Decode(body.public_key);
  if (!key) return ErrorJSON(400, "invalid public_key encoding");
  // Drawn for every enrolment, because Enroll takes the code as input before it is known whether
  // the device is already approved.
  auto code = api::common::DrawVerificationCode();
  if (!code) return ErrorJSON(api::common::StatusOf(code.error()), code.error().message());
  // Only the decoded key and the code are moved in: the name and hostname in the body are read
  // again below for the label.
  const port::DeviceEnrolment in{.DeviceID = body.device_id,
                                 .Name = body.name,
                                 .Hostname = body.hostname,
                                 .OSType = body.os_type,
                                 .OSVersion = body.os_version,
                                 .PublicKey = std::move(*key),
                                 .KeyType = body.key_type,
                                 .KeySource = body.key_source,
                                 .FallbackReason = body.fallback_reason,
                                 .VerificationCode = std::move(*code)};
  auto enrolled = deps_.device_changes.Enroll(in, req.ctx.has_logger() ? *req.ctx.logger() : deps_.logger);
  if (!enrolled) {
    const Error& e = enrolled.error();
    // Tested ahead of the general rule, so that a key mismatch answers 409 whatever its kind and
    // carries the added kRevokeFirst text.
    if (e.Is(port::ErrIdentityKeyMismatch())) return ErrorJSON(409, StrCat(e.message(), api::common::kRevokeFirst));
    return ErrorJSON(api::common::StatusOf(e), e.message());
  }
  // Both references point into `enrolled`, which must stay in place until the answer is written.
  const core::device::EnrolledDevice& d = *enrolled;
  const std::string& id = d.DeviceID;
  JSONObject o;
  if (d.Approved) {
    o.Set("status", std::string("re-enrolled"));
    o.Set("device_id", id);
    o.Set("approved", true);
    return WriteJSON(200, o);
  }
  // The label comes from an unauthenticated caller: cleaned and bounded
  // before it reaches a channel or a phone.
  std::string label = body.name.empty() ? id : body.name;
  // Name "desk" and hostname "pc1" give "desk@pc1"; without a name the device id stands in front.
  // NormalizeName runs on the joined text, so it covers both parts.
  if (!body.hostname.empty()) label = StrCat(label, "@", body.hostname);
  deps_.notices.Pending("device_pending", id, "New device pending approval",
                        StrCat(core::server::NormalizeName(label), " enrolled \xe2\x80\x94 tap to review"));
  o.Set("status", std::string("enrolled"));
  o.Set("device_id", id);
  o.Set("approved", false);
  // Taken from the record that Enroll returned, as the drawn code was moved away above. The notice
  // text does not carry it.
  o.Set("verification_code", d.VerificationCode);
  o.Set("expires_at", d.EnrollExpiresAt().RFC3339());
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::client
