// The admins' side of the signers: the listing, the approval of a pending
// signer (with its verification code and, when given, an identity
// certificate the CA is asked about), revocation and renaming.
#include "api/operator/signers.h"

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

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::DecodeBodyLenient;

namespace {

// Both members may stay empty. An empty identity_cert means that no certificate was given, and the
// code is passed on as it is for Approve to judge.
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

}  // namespace

std::vector<Served> SignerRoutes::Handlers() {
  static const api::common::Endpoint<SignerRoutes> table[] = {
      {"GET /v1/signers", &SignerRoutes::ListSigners},
      {"POST /v1/signers/{signerID}/approve", &SignerRoutes::ApproveSigner},
      {"POST /v1/signers/{signerID}/revoke", &SignerRoutes::RevokeSigner},
      {"PUT /v1/signers/{signerID}", &SignerRoutes::UpdateSigner},
      {"POST /v1/signers/{signerID}/role_grant", &SignerRoutes::SignerRoleGrant},
  };
  return api::common::Bind(*this, table);
}

Response SignerRoutes::ListSigners(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  // The clock is read once, so that all signers in one listing are judged against the same moment
  // and the same enrolment lifetime.
  const Time now = f_.deps.clock.Now();
  std::vector<api::common::SignerViewValue> out;
  for (const port::SignerPtr& s : f_.deps.signers.List())
    out.push_back(api::common::SignerView(*s, now, f_.cfg.SignerEnrollTTL));
  JSONObject o;
  o.Set("signers", out);
  return WriteJSON(200, o);
}

Response SignerRoutes::ApproveSigner(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  ApproveBody body;
  // The result is dropped on purpose: an absent or unreadable body does not end the request here,
  // and Approve decides on whatever the fields hold.
  static_cast<void>(DecodeBodyLenient(req, body));
  port::SignerApprovalRequest a{.SignerID = req.PathValue("signerID"), .VerificationCode = body.verification_code};
  // Approve has to tell three cases apart: no certificate leaves both fields at their defaults,
  // "AQID" becomes three bytes in IdentityCert, and text that is not base64 sets only
  // IdentityCertUnreadable. The handler answers no 400 for the last one, so the refusal, if there
  // is one, comes from Approve.
  if (!body.identity_cert.empty()) {
    auto decoded = base::Base64Decode(body.identity_cert);
    if (decoded) {
      a.IdentityCert = std::move(*decoded);
    } else {
      a.IdentityCertUnreadable = true;
    }
  }
  auto approved = f_.deps.signer_changes.Approve(f_.RouteActor(req, *actor, false), a);
  if (!approved) return onboard::Refused(approved.error());
  // Logged only once the approval succeeded. A signer "s-1" named Ann is written as "Ann (s-1)", a
  // nameless one as "s-1"; the certificate size is that of the returned record, not of the
  // request.
  f_.Clog(req, "signer")
      .Info("signer_approved",
            {{"signer_id", a.SignerID},
             {"approved_by", actor->Name.empty() ? actor->SignerID : StrCat(actor->Name, " (", actor->SignerID, ")")},
             {"identity_cert_bytes", approved->IdentityCert.size()}});
  return Family::Done("approved");
}

Response SignerRoutes::RevokeSigner(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("signerID");
  // The request carries only the id, so the name in the log line below is taken from the record
  // this call returns.
  auto revoked = f_.deps.signer_changes.Revoke(f_.RouteActor(req, *actor, false), id);
  if (!revoked) return onboard::Refused(revoked.error());
  f_.Clog(req, "signer").Info("signer_revoked", {{"signer_id", id}, {"name", revoked->Name}});
  return Family::Done("revoked");
}

// Works in a fixed order: CheckRename, then the body, then Rename. A caller whom CheckRename
// refuses gets that refusal even with a broken body, and the 400 is seen only by callers who
// passed it.
Response SignerRoutes::UpdateSigner(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("signerID");
  // Built once and used for both calls, so the check and the change judge the same actor.
  const port::AdminActor by = f_.RouteActor(req, *actor, false);
  if (auto st = f_.deps.signer_changes.CheckRename(by, id); !st) return onboard::Refused(st.error());
  RenameBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  // Passing CheckRename does not settle the matter: Rename also sees the new name and can still
  // refuse, so its status is checked before anything is logged.
  if (auto st = f_.deps.signer_changes.Rename(by, id, body.name); !st) return onboard::Refused(st.error());
  f_.Clog(req, "signer").Info("signer_renamed", {{"actor", actor->SignerID}, {"signer_id", id}, {"name", body.name}});
  return Family::Done("updated");
}

}  // namespace kovrin::api::operators
