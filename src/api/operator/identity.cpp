// Identity certificates of signers and devices: the answer of a CA's
// refusal, the upload of a signer's role grant and the re-check when a CA
// connects.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/operator/onboard.h"
#include "api/operator/signers.h"
#include "base/strings.h"
#include "port/cert_question.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;

namespace onboard {

// The status is fixed at 400 here, and the reason is spelled out in the text, while Refused takes
// both status and text from the error it is given.
Response CertRejected(const protocol::IdentityCertValidateResponse& answer) {
  JSONObject o;
  o.Set("error", StrCat("identity cert rejected: ", answer.Reason));
  o.Set("reason_code", answer.ReasonCode);
  return WriteJSON(400, o);
}

Response Refused(const Error& e, std::optional<api::common::ErrorRoute> route) {
  const int status = route ? api::common::StatusOf(e, *route) : api::common::StatusOf(e);
  // A CA's refusal travels inside the general error type, so it is picked out by its concrete type
  // to add the code; other errors get the plain error answer.
  if (const auto* refusal = e.As<port::IdentityCertRefused>()) {
    JSONObject o;
    o.Set("error", e.message());
    o.Set("reason_code", refusal->Answer.ReasonCode);
    return WriteJSON(status, o);
  }
  return ErrorJSON(status, e.message());
}

}  // namespace onboard

namespace {

struct RoleGrantBody {
  std::string cert;
};
void ReadJSON(json::ObjectReader& r, RoleGrantBody& b) { r.Field("cert", b.cert); }

}  // namespace

// The order is caller, permission, body, certificate, change. Each step returns its own answer on
// failure, so GrantRole runs just for a known signer with a non-empty certificate that decoded
// from base64.
Response SignerRoutes::SignerRoleGrant(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& target_id = req.PathValue("signerID");
  const port::AdminActor by = f_.RouteActor(req, *actor, false);
  // Runs before the body is decoded, so a caller who may not grant this role learns that rather
  // than hearing about a malformed body.
  if (auto st = f_.deps.signer_changes.CheckRoleGrant(by, target_id); !st) return onboard::Refused(st.error());
  RoleGrantBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  if (body.cert.empty()) return ErrorJSON(400, "cert is required");
  auto cert = base::Base64Decode(body.cert);
  if (!cert) return ErrorJSON(400, "cert is not base64");
  // Taken before the bytes are moved into GrantRole below; both the log entry and the answer still
  // need the size afterwards.
  const size_t cert_bytes = cert->size();
  auto granted = f_.deps.signer_changes.GrantRole(by, {.SignerID = target_id, .Cert = std::move(*cert)});
  if (!granted) return onboard::Refused(granted.error());
  f_.Clog(req, "signer")
      .Info("role_grant_uploaded",
            {{"signer_id", target_id}, {"cert_bytes", cert_bytes}, {"uploaded_by", actor->SignerID}});
  JSONObject o;
  o.Set("status", std::string("ok"));
  o.Set("cert_bytes", static_cast<int64_t>(cert_bytes));
  // Reported from the result of the change, so a 200 by itself does not tell the client that the
  // certificate was verified.
  o.Set("verified", granted->Verified);
  return WriteJSON(200, o);
}

// There is no request behind this call, hence no actor and no answer; the whole re-check is left
// to the signer changes.
void SignerRoutes::RevalidatePendingIdentityCerts() { f_.deps.signer_changes.RecheckIdentityCerts(); }

}  // namespace kovrin::api::operators
