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
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::Outranks;
using core::access::RoleOf;
using core::signer::SignerRecord;
using onboard::CertDecision;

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
  const Time now = f_.deps.clock.Now();
  std::vector<api::common::SignerViewValue> out;
  for (const port::SignerPtr& s : f_.deps.signers.List())
    out.push_back(api::common::SignerView(*s, now, f_.cfg.SignerEnrollTTL));
  JSONObject o;
  o.Set("signers", out);
  return WriteJSON(200, o);
}

Response SignerRoutes::ApproveSigner(Request& req) {
  const logging::Logger log = f_.Clog(req, "signer");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  ApproveBody body;
  static_cast<void>(DecodeBodyLenient(req, body));
  const std::string& id = req.PathValue("signerID");
  port::SignerPtr target = f_.deps.signers.Get(id);
  if (!target) return ErrorJSON(404, "signer not found");
  const Time now = f_.deps.clock.Now();
  // A pending signer without a code cannot be confirmed: it registers again.
  if (!target->Approved && (target->VerificationCode.empty() || target->EnrollExpired(now, f_.cfg.SignerEnrollTTL))) {
    log.Warn("signer_approve_rejected", {{"reason", "registration window elapsed"},
                                         {"signer_id", id},
                                         {"expired_at", target->EnrollExpiresAt(f_.cfg.SignerEnrollTTL).RFC3339()}});
    return ErrorJSON(403,
                     "registration request expired \xe2\x80\x94 ask the device to reopen the app and register again");
  }
  const onboard::CodeCheck check = onboard::CheckCode(f_.deps.signers, id, body.verification_code,
                                                      [&] { return f_.deps.records.DeleteSigner(id).ok(); });
  // Gone since the look above: a racing request removed it.
  if (!check.present) return ErrorJSON(404, "signer not found");
  if (check.unsaved) return StoreWriteFailed();
  if (check.removed) {
    log.Warn("signer_deleted_wrong_code", {{"signer_id", id}, {"attempts", check.wrong_attempts}});
    return ErrorJSON(403, "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register");
  }
  if (check.wrong_attempts > 0) {
    return ErrorJSON(403, StrCat("invalid verification code (attempt ", check.wrong_attempts, "/3)"));
  }

  std::optional<CertDecision> decision;
  Bytes cert;
  if (!body.identity_cert.empty()) {
    auto decoded = base::Base64Decode(body.identity_cert);
    if (!decoded) return ErrorJSON(400, "identity_cert is not valid base64");
    cert = std::move(*decoded);
    auto answer = f_.AskCAForCert(id, cert, target->PublicKey, target->KeyType, target->Role);
    decision = onboard::DecideCert(answer);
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

  if (auto st = f_.deps.signers.Approve(id); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kPeerRecordWrite),
                     st.error().message());
  }
  std::optional<SignerRecord> after;
  bool unsaved = false;
  f_.deps.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
    const SignerRecord was = rec;
    if (decision) onboard::ApplyCertDecision(*decision, rec, cert, now);
    rec.ApprovedAt = now;
    rec.ApprovedBy = actor->SignerID;
    rec.VerificationCode.clear();
    rec.VerifyAttempts = 0;
    if (!f_.deps.records.SaveSigner(rec)) {
      // Not approved after all: the row still holds the pending signer.
      rec = was;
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
  p.Payload = api::common::TextsPayload({{"signer_id", id},
                                         {"name", after->Name},
                                         {"role", after->Role},
                                         {"approved_at", now.RFC3339()},
                                         {"approved_by", actor->SignerID},
                                         {"approved_by_name", actor->Name},
                                         {"identity_cert_size", std::to_string(after->IdentityCert.size())}});
  p.ActorKeyID = actor->SignerID;
  p.ActorRole = actor->Role;
  if (!api::common::AppendEntry(f_.deps.audit, log, std::move(p))) return LedgerAppendFailed();
  log.Info("signer_approved",
           {{"signer_id", id},
            {"approved_by", actor->Name.empty() ? actor->SignerID : StrCat(actor->Name, " (", actor->SignerID, ")")},
            {"identity_cert_bytes", after->IdentityCert.size()}});
  JSONObject o;
  o.Set("status", std::string("approved"));
  return WriteJSON(200, o);
}

Response SignerRoutes::RevokeSigner(Request& req) {
  const logging::Logger log = f_.Clog(req, "signer");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  const std::string& id = req.PathValue("signerID");
  // The checks and the removal are one registry step on the record as it is
  // then, so a role raised meanwhile (to root, say) is seen. The row goes
  // inside that step: a signer put back after a failed delete could have
  // missed changes made to it meanwhile.
  std::optional<Response> refused;
  port::SignerPtr target;
  const bool present = f_.deps.signers.Edit(id, [&](SignerRecord& cur) {
    if (RoleOf(cur) == core::access::Role::kRoot) {
      refused = ErrorJSON(403, "cannot revoke root signer");
    } else if (id == actor->SignerID) {
      refused = ErrorJSON(403, "cannot revoke yourself");
    } else if (!Outranks(*actor, cur.Role)) {
      // As for the signed admin action: nobody removes a signer of its own
      // rank or above (an admin cannot remove a super_admin).
      refused = ErrorJSON(403, StrCat(actor->Role, " cannot revoke a ", cur.Role, " signer"));
    } else if (!f_.deps.records.DeleteSigner(id)) {
      refused = StoreWriteFailed();
    }
    if (refused) return port::EditVerdict::kKeep;
    target = std::make_shared<const SignerRecord>(cur);
    return port::EditVerdict::kRemove;
  });
  if (!present) return ErrorJSON(404, "signer not found");
  if (refused) return std::move(*refused);
  core::ledger::NewEntryParams p;
  p.Action = "REVOKE";
  p.ResourceType = "admin";
  p.ResourceID = id;
  p.Payload = api::common::TextsPayload({{"signer_id", id}, {"name", target->Name}, {"role", target->Role}});
  p.ActorKeyID = actor->SignerID;
  p.ActorRole = actor->Role;
  if (!api::common::AppendEntry(f_.deps.audit, log, std::move(p))) return LedgerAppendFailed();
  log.Info("signer_revoked", {{"signer_id", id}, {"name", target->Name}});
  JSONObject o;
  o.Set("status", std::string("revoked"));
  return WriteJSON(200, o);
}

Response SignerRoutes::UpdateSigner(Request& req) {
  const logging::Logger log = f_.Clog(req, "signer");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("signerID");
  if (id != actor->SignerID) {
    if (!core::access::IsAdmin(*actor)) return ErrorJSON(403, "only admin+ can rename another signer");
    if (port::SignerPtr target = f_.deps.signers.Get(id)) {
      if (!RoleOf(actor->Role).CanEditAlias(target->RegisteredAt, f_.deps.clock)) {
        return ErrorJSON(403, "signer registered > 7 days ago \xe2\x80\x94 only super_admin or root can edit alias");
      }
    }
  }
  RenameBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  std::string old_name;
  const bool present = f_.deps.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
    old_name = rec.Name;
    rec.Name = body.name;
  });
  if (!present) return ErrorJSON(404, "signer not found");
  if (!f_.deps.records.UpdateSignerField(id, "name", body.name)) {
    f_.deps.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec.Name = old_name; });
    return StoreWriteFailed();
  }
  log.Info("signer_renamed", {{"actor", actor->SignerID}, {"signer_id", id}, {"name", body.name}});
  JSONObject o;
  o.Set("status", std::string("updated"));
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
