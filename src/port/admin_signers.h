// The changes of signers (approvers' phones) and their roles, as the APIs,
// the signed actions, the CA hub and the push route ask for them. Each change
// is made once (src/admin/signers.h), whichever surface asked: it checks the
// live record under the admin lane, commits its rows with its ledger entry as
// one unit, and only then changes the registry (see port/admin.h). Thread-safe.
//
// Texts and kinds are those each surface has always answered; where the
// routes and the signed actions differ, AdminActor::Surface chooses. A failed
// unit is port::ErrChangeNotMade() (nothing of it stands), a commit whose
// outcome could not be settled port::ErrOutcomeUnknown(), a lane that stayed
// busy ("admin changes are queued behind a slow database: try again",
// kUnavailable); none of them changed memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/signer/signer.h"
#include "port/admin.h"
#include "port/signers.h"

namespace kovrin::port {

// An admin's approval of a signer: of a pending one with its code, or again
// of an approved one (which renews the approval).
struct SignerApprovalRequest {
  std::string SignerID;
  std::string VerificationCode;  // as sent; compared exactly
  // The identity certificate sent with it, decoded; none: none was sent.
  std::optional<Bytes> IdentityCert;
  // A certificate was sent that did not decode: refused with 400 "identity_cert
  // is not valid base64" once the code has been checked.
  bool IdentityCertUnreadable = false;
};

// An admin's change of a signer's role: the role text as sent.
struct RolePromotionRequest {
  std::string SignerID;
  std::string Role;
};

// A super_admin's (or root's) assignment of a signer to a server group as
// its admin. The group id is not looked up.
struct GroupAssignmentRequest {
  std::string SignerID;
  std::string GroupID;
};

// The upload of a signer's identity certificate (its role grant).
struct RoleGrantRequest {
  std::string SignerID;
  Bytes Cert;
};
struct RoleGrantResult {
  bool Verified = false;  // the certificate is the current one and a CA confirmed it
};

// A phone's registration: the record it presents (id, name, key, key type,
// platform, model, OS version) and a fresh code for the pending state, used
// when the registration starts one.
struct SignerRegistrationRequest {
  core::signer::SignerRecord Presented;
  std::string FreshCode;
};

// A pending signer promoting itself by the root-enrolment token (Role "root")
// or the review token (Role "super_admin"): approved, approved by itself now,
// its code cleared. Only while it is still pending with `PublicKey`.
struct SelfPromotionRequest {
  std::string SignerID;
  Bytes PublicKey;  // the key that registered
  std::string Role;
  std::string Via;  // core::admin::kViaEnrollToken or kViaReviewToken
};

// The first root named by a CA's root certificate: the pending signer
// `SignerID`, while its key is still `PublicKey`, becomes root with `Cert`
// as its identity certificate, approved, its code cleared.
struct CARootPromotionRequest {
  std::string SignerID;
  Bytes PublicKey;
  Bytes Cert;
};

// A phone's push settings: the token (empty unregisters), the sandbox flag,
// and the key its notices are sealed to (none: unchanged; empty: cleared).
struct PushSettingsRequest {
  std::string SignerID;
  std::string PushToken;
  bool Sandbox = false;
  std::optional<Bytes> PushPubKey;
};

// A phone's request key, set only while the signer's key is still
// `SignedWith` (the key whose signature bound it).
struct RequestKeyRequest {
  std::string SignerID;
  Bytes RequestKey;
  Bytes SignedWith;
};

class SignerChanges {
 public:
  virtual ~SignerChanges() = default;

  // ---- an admin's changes (the client and phone API's routes, the signed
  // actions). Each is made by `actor`; on a route its entry carries the
  // signatures of the actor as given (the approval and revocation routes give
  // none, the role routes RouteSignature).

  // Approves a signer. Asks the CA about the certificate sent before it
  // enters the lane, unless the checks already refuse it. Refusals, in this
  // order: "admin role required" (kForbidden, on a route), "signer not found"
  // (kNotFound), "registration request expired — ask the device to reopen
  // the app and register again" (kForbidden), a wrong code counted: "invalid
  // verification code (attempt n/3)" (kForbidden), at the third the signer
  // is removed (row and registry): "verification code wrong 3 times — device
  // deleted, must re-register" (kForbidden), "identity_cert is not valid
  // base64" (kInvalid), "identity cert rejected: <reason>" (kInvalid, with
  // the IdentityCertRefused detail of port/cert_question.h). The approved
  // record (Approved, ApprovedAt, ApprovedBy, code cleared, the certificate
  // as the CA decided) and the "UPDATE" "admin" entry commit together; a row
  // gone by then (removed on another gateway) fails it with "signer <id> not
  // found" (kInternal). Result: the record as approved.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> Approve(const AdminActor& actor,
                                                                   const SignerApprovalRequest& req) = 0;

  // The revocation's checks on the record as it stands, no change (an
  // action's proposal). Refusals: "admin role required" (on a route), "signer
  // not found", "cannot revoke root signer", "cannot revoke yourself", "%s
  // cannot revoke a %s signer" (actor's and target's role texts). Result:
  // the target.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> CheckRevoke(const AdminActor& actor,
                                                                       std::string_view signer_id) = 0;
  // Removes the signer (row and registry) with its "REVOKE" entry, after the
  // same checks under the lane on the live record. Result: the record
  // removed. From the return on, the registry no longer holds it.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> Revoke(const AdminActor& actor,
                                                                  std::string_view signer_id) = 0;

  // The rename's checks, no change: a signer renames itself; another needs
  // admin ("only admin+ can rename another signer") and, for an admin, a
  // target registered within 7 days ("signer registered > 7 days ago — only
  // super_admin or root can edit alias"). An absent target passes here.
  [[nodiscard]] virtual Status CheckRename(const AdminActor& actor, std::string_view signer_id) = 0;
  // The same checks under the lane, then "signer not found", then the name
  // written (no entry). An empty name is stored as empty.
  [[nodiscard]] virtual Status Rename(const AdminActor& actor, std::string_view signer_id, std::string_view name) = 0;

  // The promotion's checks, no change (an action's proposal): the role
  // parses (kInvalid, the parser's text), the actor may give it ("%s cannot
  // promote to %s": on a route the two roles' names, on an action the
  // actor's role text and the role as sent), "cannot change your own role",
  // "target signer not found", "%s cannot change the role of a %s signer".
  // Result: the target.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> CheckPromote(const AdminActor& actor,
                                                                        const RolePromotionRequest& req) = 0;
  // Gives the signer the role (the text as sent) with its "PROMOTE" entry,
  // after the same checks under the lane on the live record (on an action
  // the actor's right to the role is refused as "not permitted"). Result:
  // the record before the change.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> Promote(const AdminActor& actor,
                                                                   const RolePromotionRequest& req) = 0;

  // Makes the signer (approved or not, any role below the actor's) the admin
  // of the group: role "admin" and the group in one write, with the "UPDATE"
  // "admin" entry. Refusals: "only super_admin can assign admins to groups",
  // "device not found", "cannot change your own role", "%s cannot change the
  // role of a %s signer".
  [[nodiscard]] virtual Status AssignToGroup(const AdminActor& actor, const GroupAssignmentRequest& req) = 0;

  // The upload's check, no change: a signer uploads its own grant; another's
  // needs admin ("only admin+ can upload a role grant for another signer").
  [[nodiscard]] virtual Status CheckRoleGrant(const AdminActor& actor, std::string_view signer_id) = 0;
  // Asks the CA about the certificate (outside the lane) and stores it as
  // the CA decided (current and verified, current and unverified, or parked
  // as pending); no entry. Refusals: the check's, "signer not found" (before
  // and after the question), "identity cert rejected: <reason>" (kInvalid,
  // with an IdentityCertRefused; nothing stored).
  [[nodiscard]] virtual Result<RoleGrantResult> GrantRole(const AdminActor& actor, const RoleGrantRequest& req) = 0;

  // Asks the CA again about every parked and then every unverified identity
  // certificate, one signer after the other, and stores each verdict on the
  // record while it still holds the certificate asked about. One run at a
  // time (a second call waits for the first). Outcomes are logged.
  virtual void RecheckIdentityCerts() = 0;

  // ---- the phone's own changes

  // Registers a phone: a new id is stored pending with the fresh code; a
  // known id with the same key is refreshed (see core::signer::Registered),
  // and a pending one whose code is empty or whose window has closed starts
  // its pending state again (registered and last seen now, the fresh code,
  // no failed attempts). No entry. Refusal: ErrIdentityKeyMismatch() for
  // another key. Result: the record as stored.
  [[nodiscard]] virtual Result<core::signer::SignerRecord> Register(const SignerRegistrationRequest& req) = 0;
  // Promotes a pending signer by a token, with its "PROMOTE" entry (actor
  // the signer itself holding the new role, via as given). Result: the
  // record before, or nullopt when the signer is no longer pending with that
  // key (absent, approved meanwhile, another key).
  [[nodiscard]] virtual Result<std::optional<core::signer::SignerRecord>> PromoteSelf(
      const SelfPromotionRequest& req) = 0;
  // Sets the push settings and the last-seen time. Refusal: "signer <id>
  // not found" (kNotFound).
  [[nodiscard]] virtual Status SetPushSettings(const PushSettingsRequest& req) = 0;
  // Sets the request key. False (nothing changed) when the signer is absent
  // or holds another key now.
  [[nodiscard]] virtual Result<bool> SetRequestKey(const RequestKeyRequest& req) = 0;
  // The last-seen time now, in the row and the registry; no lane, no unit,
  // no change hook (it is nobody's change). A failed write is dropped.
  virtual void Touch(std::string_view signer_id) = 0;
  // Clears the push token of the one signer holding exactly `push_token`
  // (the push service called it dead); none holding it is no error.
  [[nodiscard]] virtual Status ClearPushToken(std::string_view push_token) = 0;

  // ---- the CA's root certificates

  // Promotes the first root, unless an approved root is held: the signer
  // becomes root as CARootPromotionRequest says, with its "PROMOTE" entry
  // (actor the signer itself as root, via "ca_root_cert").
  [[nodiscard]] virtual Result<RootChange> PromoteRoot(const CARootPromotionRequest& req) = 0;
};

}  // namespace kovrin::port
