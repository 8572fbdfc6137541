/*
 * Changes signer records, from registration and approval to roles, push settings and removal. A
 * change usually enters the lane, reads the live record from the registry, checks it, commits the
 * row with its ledger entries, and edits the registry only in the callback that follows the
 * commit. Whole-record edits share SaveChanged, while revocation, renaming and role changes commit
 * narrower writes of their own. Questions to the CA are slow, so they are first put before the
 * lane is entered, and the verdict is compared with the record found under it. Touch alone writes
 * without the lane.
 */
#include "admin/signers.h"

#include <optional>
#include <utility>
#include <vector>

#include "admin/identity_certs.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/admin/signer_trail.h"
#include "port/cert_question.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::access::Outranks;
using core::access::RoleOf;
using core::signer::SignerRecord;
using port::AdminActor;
using port::AdminSurface;

// Wrong codes after which a pending signer is removed.
constexpr int kMaxCodeAttempts = 3;

// Rounds of asking the CA before the lane before a certificate is asked about
// under it: the record asked about changed each time (its key, key type or
// role) before the lane was had.
constexpr int kCertRounds = 2;

Error Refuse(ErrorKind kind, std::string text) { return Error::Of(kind, std::move(text)); }

// Uses the role text as the actor's record holds it. CheckPromoteOn and AssignToGroup share it, so
// both refuse a target of equal or higher rank in the same words.
Error CannotChangeRole(const SignerRecord& actor, std::string_view target_role) {
  return Refuse(ErrorKind::kForbidden, StrCat(actor.Role, " cannot change the role of a ", target_role, " signer"));
}

// The answer of a unit whose writes found no row (the record went meanwhile,
// on another gateway): the change's own "not found", else the unit's error.
Error Gone(const Error& e, const Error& not_found) { return e.Kind() == ErrorKind::kNotFound ? not_found : e; }

// The revocation's checks on the record as it stands.
Status CheckRevokeOf(const SignerRecord& actor, const SignerRecord& target) {
  // Tested before the other two rules, so a root aiming at itself reads this text and not "cannot
  // revoke yourself", and no rank lets an actor past it.
  if (RoleOf(target) == core::access::Role::kRoot) return Refuse(ErrorKind::kForbidden, "cannot revoke root signer");
  if (target.SignerID == actor.SignerID) return Refuse(ErrorKind::kForbidden, "cannot revoke yourself");
  // Nobody removes a signer of its own rank or above (an admin cannot remove
  // a super_admin).
  if (!Outranks(actor, target.Role)) {
    return Refuse(ErrorKind::kForbidden, StrCat(actor.Role, " cannot revoke a ", target.Role, " signer"));
  }
  return Ok();
}

// The gateway's own changes (the re-check, the dead push token) and a
// phone's: no actor of the admin roles, and no entry.
AdminActor Quiet(std::string_view signer_id, const logging::Logger& log) {
  // Fills in only the id and the logger. Lane::Commit stamps entries with the actor's id and role,
  // so a caller that does write an entry must set Signer.Role first, as PromoteSelf and
  // PromoteRoot do.
  AdminActor a;
  a.Signer.SignerID = std::string(signer_id);
  a.Log = log;
  return a;
}

// Whether the approval's checks up to the code would pass on `s` now.
bool PassesCode(const SignerRecord& s, std::string_view code, Time now, Duration ttl) {
  // An approved signer needs no code, just as Approve skips its code checks for one. The two must
  // stay in step: if this were stricter, the CA would not be asked early and the question would
  // fall under the lane.
  if (s.Approved) return true;
  return !s.VerificationCode.empty() && !s.EnrollExpired(now, ttl) && s.VerificationCode == code;
}

}  // namespace

// Confirms a pending signer by its code, or approves an approved one again, optionally with an
// identity certificate. The loop runs at most twice. Round 0 asks the CA, enters the lane and
// compares; if the record's key, key type or role moved, round 1 asks again outside the lane; if
// it moved once more, the CA is asked while the lane is held, and that verdict is used.
Result<SignerRecord> Signers::Approve(const AdminActor& actor, const port::SignerApprovalRequest& req) {
  const logging::Logger log = actor.Log.With({{"component", "signer"}});
  const SignerRecord& by = actor.Signer;
  if (actor.Surface == AdminSurface::kRoute && !core::access::IsAdmin(by)) {
    return Refuse(ErrorKind::kForbidden, "admin role required");
  }
  const std::string& id = req.SignerID;
  // An unreadable certificate is not put to the CA. Its refusal waits until the code has been
  // checked, so a wrong code sent with it is still counted.
  const bool ask = req.IdentityCert.has_value() && !req.IdentityCertUnreadable;
  std::optional<CertVerdict> verdict;
  for (int round = 0;; ++round) {
    // The CA may take seconds to answer: it is asked before the lane, and
    // only while the checks before it would pass.
    if (ask && round < kCertRounds) {
      // A look without the lane, good only for forming the question. The record is read again
      // under the lane, and AskedAbout tells whether the verdict still fits it.
      port::SignerPtr seen = d_.signers.Get(id);
      if (seen && PassesCode(*seen, req.VerificationCode, d_.clock.Now(), d_.enroll_ttl) &&
          !(verdict && verdict->AskedAbout(*seen))) {
        // Skipped when an earlier verdict already covers the record as it stands, so a second
        // round does not repeat a question that has been answered.
        verdict = AskAboutCert(d_.ca, d_.key, d_.clock, *seen, *req.IdentityCert);
      }
    }
    // Declared inside the loop body so that `continue` gives the lane back before the CA is asked
    // again. Moved outside the loop, it would keep other changes waiting through that question.
    auto hold = d_.lane.Enter();
    if (!hold) return hold.error();
    port::SignerPtr target = d_.signers.Get(id);
    if (!target) return Refuse(ErrorKind::kNotFound, "signer not found");
    // Read once, after the wait for the lane, which may last 30 seconds. The expiry test, the
    // certificate decision, ApprovedAt and the ledger entry all use this one time.
    const Time now = d_.clock.Now();
    // A pending signer without a code cannot be confirmed: it registers again.
    if (!target->Approved && (target->VerificationCode.empty() || target->EnrollExpired(now, d_.enroll_ttl))) {
      log.Warn("signer_approve_rejected", {{"reason", "registration window elapsed"},
                                           {"signer_id", id},
                                           {"expired_at", target->EnrollExpiresAt(d_.enroll_ttl).RFC3339()}});
      // The record is left as it is, still pending. Register gives it a new code and a new window
      // when the device comes back.
      return Refuse(ErrorKind::kForbidden,
                    "registration request expired \xe2\x80\x94 ask the device to reopen the app and register again");
    }
    // Reached by a pending signer only with a stored code that is not empty, so an empty code in
    // the request cannot match.
    if (!target->Approved && target->VerificationCode != req.VerificationCode) {
      // Counts the try being made. With VerifyAttempts at 0 the first wrong code gives 1 and the
      // next gives 2, both below 3 and merely refused; the third gives 3 and removes the signer.
      const int attempts = target->VerifyAttempts + 1;
      if (attempts < kMaxCodeAttempts) {
        // Counted on the record the lane holds, so racing approvals count one
        // by one; the count is not stored.
        d_.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec.VerifyAttempts = attempts; });
        // The "/3" here and the "3 times" below are written out by hand and must change together
        // with kMaxCodeAttempts.
        return Refuse(ErrorKind::kForbidden, StrCat("invalid verification code (attempt ", attempts, "/3)"));
      }
      // Deletes the row without a ledger entry, and the registry's record only after the commit.
      // If the commit fails the signer stays with its count at 2, so the next wrong code tries the
      // removal again.
      auto removed = d_.lane.Commit(
          *hold, actor, "signer", [&](port::RecordWrites& w) { return w.DeleteSigner(id); }, {},
          [&](const auto&) { d_.signers.Delete(id); });
      if (!removed) return Gone(removed.error(), Refuse(ErrorKind::kNotFound, "signer not found"));
      log.Warn("signer_deleted_wrong_code", {{"signer_id", id}, {"attempts", attempts}});
      return Refuse(ErrorKind::kForbidden,
                    "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register");
    }
    if (req.IdentityCertUnreadable) return Refuse(ErrorKind::kInvalid, "identity_cert is not valid base64");

    // Stays empty when no certificate came with the request; the approval then leaves the record's
    // certificate fields alone.
    std::optional<CertDecision> decision;
    if (ask) {
      if (!verdict || !verdict->AskedAbout(*target)) {
        // The record changed since the CA was asked (or had not passed the
        // checks then): ask about it as it is now, before the lane again.
        if (round + 1 < kCertRounds) continue;
        // The last round asks with the lane held. No other change on the lane can alter the record
        // now, so the verdict fits and the loop ends, at the price of holding up the changes
        // queued behind.
        verdict = AskAboutCert(d_.ca, d_.key, d_.clock, *target, *req.IdentityCert);
      }
      decision = verdict->Decision;
      const auto& answer = verdict->Answer;
      // Only a rejection stops the approval; a parked or unverified certificate is logged and the
      // signer is approved all the same. A rejection must carry an answer, since it is read here
      // without a test, while a parked one may have none because the CA could not be asked.
      switch (*decision) {
        case CertDecision::kRejected:
          log.Warn("approve_identity_cert_rejected",
                   {{"signer_id", id}, {"reason_code", answer->ReasonCode}, {"reason", answer->Reason}});
          // Returns before anything is written: a pending signer stays pending and keeps its code,
          // so the approval can be tried again with another certificate.
          return port::ErrIdentityCertRefused(*answer);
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

    // SaveChanged runs this twice, on the copy that becomes the row and on the registry's record.
    // It must give the same result both times, so it uses the captured `now` and does not read the
    // clock.
    auto approve = [&](SignerRecord& rec) {
      if (decision) ApplyCertDecision(*decision, rec, *req.IdentityCert, now);
      rec.Approved = true;
      rec.ApprovedAt = now;
      rec.ApprovedBy = by.SignerID;
      rec.VerificationCode.clear();
      rec.VerifyAttempts = 0;
    };
    // The entry is built from the record after the change, so its role and certificate size are
    // those being saved and not those the approval started from.
    auto done = SaveChanged(*hold, actor, "signer", *target, approve, [&](const SignerRecord& after) {
      return std::vector{core::admin::ApprovalEntry({.SignerID = id,
                                                     .Name = after.Name,
                                                     .Role = after.Role,
                                                     .ApprovedAt = now,
                                                     .ApprovedBy = by.SignerID,
                                                     .ApprovedByName = by.Name,
                                                     .IdentityCertSize = after.IdentityCert.size()})};
    });
    // Found a moment ago under the lane: a row gone now went on another
    // gateway, and the approval fails as a write of this record that failed.
    if (!done) return Gone(done.error(), Refuse(ErrorKind::kInternal, StrCat("signer ", id, " not found")));
    return *done;
  }
}

// Takes no lane, so on its own the answer holds only for the moment it is given; Revoke repeats it
// under the lane. The admin role is asked for here on the route surface, and the rank rules of
// CheckRevokeOf apply on either.
Result<SignerRecord> Signers::CheckRevoke(const AdminActor& actor, std::string_view signer_id) {
  if (actor.Surface == AdminSurface::kRoute && !core::access::IsAdmin(actor.Signer)) {
    return Refuse(ErrorKind::kForbidden, "admin role required");
  }
  port::SignerPtr target = d_.signers.Get(signer_id);
  if (!target) return Refuse(ErrorKind::kNotFound, "signer not found");
  if (auto st = CheckRevokeOf(actor.Signer, *target); !st) return st.error();
  return *target;
}

Result<SignerRecord> Signers::Revoke(const AdminActor& actor, std::string_view signer_id) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // On the live record under the lane, so a role raised meanwhile (to root,
  // say) is seen.
  auto target = CheckRevoke(actor, signer_id);
  if (!target) return target.error();
  const std::string id(signer_id);
  // The row's removal and the revocation entry are one unit, so neither is kept without the other.
  // Name and role come from the copy CheckRevoke returned, which outlives the registry's record.
  auto done = d_.lane.Commit(
      *hold, actor, actor.Surface == AdminSurface::kAction ? "webadmin" : "signer",
      [&](port::RecordWrites& w) { return w.DeleteSigner(id); },
      {core::admin::RevocationEntry({.SignerID = id, .Name = target->Name, .Role = target->Role})},
      [&](const auto&) { d_.signers.Delete(id); });
  if (!done) return Gone(done.error(), Refuse(ErrorKind::kNotFound, "signer not found"));
  // The record as it stood before the removal, for callers that still need its name or role.
  return target;
}

Status Signers::CheckRename(const AdminActor& actor, std::string_view signer_id) {
  const SignerRecord& by = actor.Signer;
  // A signer may change its own name whatever its role or age, so this comes before the admin
  // test.
  if (signer_id == by.SignerID) return Ok();
  if (!core::access::IsAdmin(by)) return Refuse(ErrorKind::kForbidden, "only admin+ can rename another signer");
  // An unknown id passes this check. Rename looks the signer up itself afterwards and answers
  // "signer not found".
  if (port::SignerPtr target = d_.signers.Get(signer_id)) {
    if (!RoleOf(by.Role).CanEditAlias(target->RegisteredAt, d_.clock)) {
      return Refuse(ErrorKind::kForbidden,
                    "signer registered > 7 days ago \xe2\x80\x94 only super_admin or root can edit alias");
    }
  }
  return Ok();
}

Status Signers::Rename(const AdminActor& actor, std::string_view signer_id, std::string_view name) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  if (auto st = CheckRename(actor, signer_id); !st) return st;
  const Error not_found = Refuse(ErrorKind::kNotFound, "signer not found");
  if (!d_.signers.Get(signer_id)) return not_found;
  const std::string id(signer_id);
  const std::string to(name);
  // Writes the name alone, not the whole record, and makes no ledger entry. The registry takes the
  // new name only once the row has it.
  auto done = d_.lane.Commit(
      *hold, actor, "signer", [&](port::RecordWrites& w) { return w.SetSignerName(id, to); }, {},
      [&](const auto&) { d_.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec.Name = to; }); });
  if (!done) return Gone(done.error(), not_found);
  return Ok();
}

// The shared checks of CheckPromote and Promote; `step` alters only the wording of one refusal.
// Two roles are weighed: CanPromote judges the role asked for, Outranks the role held now. Without
// the second, an actor could lower a signer of its own rank or above by asking for a role it may
// grant.
Result<SignerRecord> Signers::CheckPromoteOn(const AdminActor& actor, const port::RolePromotionRequest& req,
                                             Step step) {
  const SignerRecord& by = actor.Signer;
  // Parsing only validates and ranks the role. What Promote stores is the text of the request, so
  // an unknown role has to be turned away here.
  auto role = core::access::ParseRole(req.Role);
  if (!role) return Refuse(ErrorKind::kInvalid, role.error().message());
  const core::access::Role actor_role = RoleOf(by);
  if (!actor_role.CanPromote(*role)) {
    if (actor.Surface == AdminSurface::kRoute) {
      return Refuse(ErrorKind::kForbidden, StrCat(actor_role.String(), " cannot promote to ", role->String()));
    }
    if (step == Step::kChange) return Refuse(ErrorKind::kForbidden, "not permitted");
    return Refuse(ErrorKind::kForbidden, StrCat(by.Role, " cannot promote to ", req.Role));
  }
  if (req.SignerID == by.SignerID) return Refuse(ErrorKind::kForbidden, "cannot change your own role");
  port::SignerPtr target = d_.signers.Get(req.SignerID);
  if (!target) return Refuse(ErrorKind::kNotFound, "target signer not found");
  if (!Outranks(by, target->Role)) return CannotChangeRole(by, target->Role);
  return *target;
}

Result<SignerRecord> Signers::CheckPromote(const AdminActor& actor, const port::RolePromotionRequest& req) {
  return CheckPromoteOn(actor, req, Step::kCheck);
}

Result<SignerRecord> Signers::Promote(const AdminActor& actor, const port::RolePromotionRequest& req) {
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Checked again under the lane, because the target's role may have changed since an earlier
  // CheckPromote.
  auto before = CheckPromoteOn(actor, req, Step::kChange);
  if (!before) return before.error();
  const std::string& id = req.SignerID;
  // The role write also takes a server group, so the present one is handed back to keep it. The
  // entry needs the previous role, which `before` still holds after the registry has changed.
  auto done = d_.lane.Commit(
      *hold, actor, actor.Surface == AdminSurface::kAction ? "webadmin" : "rules",
      [&](port::RecordWrites& w) { return w.SetSignerRole(id, req.Role, before->ServerGroup); },
      {core::admin::PromotionEntry(
          {.Name = before->Name, .PreviousRole = before->Role, .TargetKeyID = id, .TargetRole = req.Role})},
      [&](const auto&) { d_.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) { rec.Role = req.Role; }); });
  if (!done) return Gone(done.error(), Refuse(ErrorKind::kNotFound, "target signer not found"));
  // Returns the record with its previous role, unlike Approve, which returns the record as saved.
  return before;
}

// Makes the target an admin of the given group, whatever lower role it held. The permission test
// depends on the actor alone and so runs before the lane; the tests on the target need the live
// record and run under it.
Status Signers::AssignToGroup(const AdminActor& actor, const port::GroupAssignmentRequest& req) {
  const SignerRecord& by = actor.Signer;
  if (!RoleOf(by).CanAssignAdminToGroup()) {
    return Refuse(ErrorKind::kForbidden, "only super_admin can assign admins to groups");
  }
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Error not_found = Refuse(ErrorKind::kNotFound, "device not found");
  port::SignerPtr target = d_.signers.Get(req.SignerID);
  if (!target) return not_found;
  if (req.SignerID == by.SignerID) return Refuse(ErrorKind::kForbidden, "cannot change your own role");
  if (!Outranks(by, target->Role)) return CannotChangeRole(by, target->Role);
  static constexpr std::string_view kGroupRole = "admin";
  const std::string& id = req.SignerID;
  // Role and group travel in one row write and one registry update, so the admin role is not
  // stored beside the former group.
  auto done = d_.lane.Commit(
      *hold, actor, "rules", [&](port::RecordWrites& w) { return w.SetSignerRole(id, kGroupRole, req.GroupID); },
      {core::admin::GroupAssignmentEntry(id, {.Name = target->Name,
                                              .PreviousRole = target->Role,
                                              .Role = std::string(kGroupRole),
                                              .ServerGroup = req.GroupID})},
      [&](const auto&) {
        d_.signers.UpdateIfPresent(id, nullptr, [&](SignerRecord& rec) {
          rec.Role = std::string(kGroupRole);
          rec.ServerGroup = req.GroupID;
        });
      });
  if (!done) return Gone(done.error(), not_found);
  return Ok();
}

// Looks only at who uploads for whom. Whether the signer exists is left to GrantRole, which
// answers "signer not found".
Status Signers::CheckRoleGrant(const AdminActor& actor, std::string_view signer_id) {
  if (signer_id != actor.Signer.SignerID && !core::access::IsAdmin(actor.Signer)) {
    return Refuse(ErrorKind::kForbidden, "only admin+ can upload a role grant for another signer");
  }
  return Ok();
}

// Stores a certificate on a signer's record after asking the CA about it. The question is put
// outside the lane, so the signer is looked up twice: once to form the question, and again under
// the lane, where it may be gone.
Result<port::RoleGrantResult> Signers::GrantRole(const AdminActor& actor, const port::RoleGrantRequest& req) {
  if (auto st = CheckRoleGrant(actor, req.SignerID); !st) return st.error();
  const logging::Logger log = actor.Log.With({{"component", "signer"}});
  const std::string& id = req.SignerID;
  const std::string& uploaded_by = actor.Signer.SignerID;
  const Error not_found = Refuse(ErrorKind::kNotFound, "signer not found");
  port::SignerPtr seen = d_.signers.Get(id);
  if (!seen) return not_found;
  for (int round = 0;; ++round) {
    const CertVerdict verdict = AskAboutCert(d_.ca, d_.key, d_.clock, *seen, req.Cert);
    const auto& answer = verdict.Answer;
    switch (verdict.Decision) {
      case CertDecision::kRejected:
        log.Warn("role_grant_rejected", {{"signer_id", id},
                                         {"reason_code", answer->ReasonCode},
                                         {"reason", answer->Reason},
                                         {"uploaded_by", uploaded_by}});
        // Refused before the lane is entered, so a rejected grant changes nothing and delays no
        // other change.
        return port::ErrIdentityCertRefused(*answer);
      case CertDecision::kParked:
        log.Info("role_grant_parked", {{"signer_id", id},
                                       {"reason_code", answer ? answer->ReasonCode : std::string()},
                                       {"ask_error", answer ? std::string() : answer.error().message()},
                                       {"uploaded_by", uploaded_by}});
        break;
      case CertDecision::kUnverified:
        log.Warn("role_grant_stored_unverified",
                 {{"signer_id", id},
                  {"cert_bytes", req.Cert.size()},
                  {"note", "no CA advertises identity_cert_validate; upgrade the CA to have grants checked"},
                  {"uploaded_by", uploaded_by}});
        break;
      case CertDecision::kAccepted:
        break;
    }
    auto hold = d_.lane.Enter();
    if (!hold) return hold.error();
    // Revoked while the CA was asked.
    port::SignerPtr target = d_.signers.Get(id);
    if (!target) return not_found;
    // Its key, key type or role changed meanwhile: the verdict was about
    // another question. Asked again, outside the lane.
    if (!verdict.AskedAbout(*target) && round + 1 < kCertRounds) {
      // The record just read becomes the subject of the next question. The hold ends with this
      // round, so the CA is again asked without the lane.
      seen = std::move(target);
      continue;
    }
    const Time now = d_.clock.Now();
    auto grant = [&](SignerRecord& rec) { ApplyCertDecision(verdict.Decision, rec, req.Cert, now); };
    // No entry builder is passed, so the grant is saved without a ledger entry.
    auto done = SaveChanged(*hold, actor, "signer", *target, grant);
    if (!done) return Gone(done.error(), not_found);
    // Read from the saved record, so the caller learns what was stored; a grant can be stored and
    // still come back as not verified.
    return port::RoleGrantResult{.Verified = done->IdentityCertVerified};
  }
}

// Makes a change with no admin behind it. The caller's reason may be out of date by the time the
// lane is free, so `still` judges the live record under it. False covers a busy lane, a missing
// signer, a reason that no longer holds and a failed commit alike.
bool Signers::ChangeQuietly(std::string_view signer_id, const std::function<bool(const SignerRecord&)>& still,
                            const std::function<void(SignerRecord&)>& change) {
  auto hold = d_.lane.Enter();
  if (!hold) {
    d_.logger.Warn("signer_change_deferred", {{"signer_id", signer_id}, {"error", hold.error().message()}});
    return false;
  }
  port::SignerPtr live = d_.signers.Get(signer_id);
  if (!live || !still(*live)) return false;
  return SaveChanged(*hold, Quiet(signer_id, d_.logger), "signer", *live, change).ok();
}

// Saves a change to a whole record. `change` runs on a copy of `live` to make the row and, after
// the commit, on the registry's own record, so it must be repeatable. `live` has to be read under
// the same hold, or the row could overwrite a change committed in between.
Result<SignerRecord> Signers::SaveChanged(const Lane::Hold& hold, const AdminActor& actor, std::string_view component,
                                          const SignerRecord& live, const std::function<void(SignerRecord&)>& change,
                                          const EntriesOf& entries) {
  SignerRecord after = live;
  change(after);
  const std::string id = after.SignerID;
  // The registry's record is edited and not replaced by `after`, so a liveness mark that Touch
  // made during the commit is not put back to its older value.
  auto done = d_.lane.Commit(
      hold, actor, component, [&](port::RecordWrites& w) { return w.SaveSigner(after); },
      entries ? entries(after) : std::vector<core::ledger::NewEntryParams>(),
      [&](const auto&) { d_.signers.UpdateIfPresent(id, nullptr, change); });
  if (!done) return done.error();
  return after;
}

// Stores a device's registration, new or repeated. A new id starts with the fresh code, a pending
// one inside its window keeps the code it has, and a record that Registered will not merge is
// refused as a key mismatch with nothing written.
Result<SignerRecord> Signers::Register(const port::SignerRegistrationRequest& req) {
  const std::string& id = req.Presented.SignerID;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Time now = d_.clock.Now();
  port::SignerPtr stored = d_.signers.Get(id);
  core::signer::SignerRecord presented = req.Presented;
  if (!stored) presented.VerificationCode = req.FreshCode;
  std::optional<SignerRecord> rec = core::signer::Registered(stored.get(), std::move(presented), now);
  if (!rec) return port::ErrIdentityKeyMismatch();
  // A phone that registers again inside its window keeps its code and its
  // window; past it (or without a code) its pending state starts again.
  if (!rec->Approved && (rec->VerificationCode.empty() || rec->EnrollExpired(now, d_.enroll_ttl))) {
    // Window, code and count restart together: a fresh code beside an old count of 2 would remove
    // the signer at its first wrong try.
    rec->RegisteredAt = now;
    rec->LastSeen = now;
    rec->VerificationCode = req.FreshCode;
    rec->VerifyAttempts = 0;
  }
  // Puts the whole record, since there may be no earlier one to edit. The condition accepts
  // whatever the registry holds, because the merge above was already made under the lane.
  auto done = d_.lane.Commit(
      *hold, Quiet(id, d_.logger), "signer", [&](port::RecordWrites& w) { return w.PutSigner(*rec); },
      {}, [&](const auto&) { d_.installs.ReplaceIf(id, [](const SignerRecord*) { return true; }, *rec); });
  if (!done) return done.error();
  return *rec;
}

// Approves a signer on its own authority, with the role of the request. An empty optional is not
// an error: the signer is unknown, already approved or holds another key, and nothing was changed.
// Otherwise the answer is the record as it was before.
Result<std::optional<SignerRecord>> Signers::PromoteSelf(const port::SelfPromotionRequest& req) {
  const std::string& id = req.SignerID;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::SignerPtr live = d_.signers.Get(id);
  if (!live || live->Approved || live->PublicKey != req.PublicKey) return std::optional<SignerRecord>();
  const SignerRecord before = *live;
  const Time now = d_.clock.Now();
  auto promote = [&](SignerRecord& rec) {
    rec.Approved = true;
    rec.ApprovedAt = now;
    rec.ApprovedBy = rec.SignerID;
    rec.Role = req.Role;
    rec.VerificationCode.clear();
    rec.VerifyAttempts = 0;
  };
  // The signer is its own actor, holding the role it takes.
  AdminActor self = Quiet(id, d_.logger);
  // Lane::Commit copies this into the entry's ActorRole, which would otherwise not show the role
  // taken.
  self.Signer.Role = req.Role;
  auto done = SaveChanged(
      *hold, self, req.Via == core::admin::kViaEnrollToken ? "enroll" : "signer", before, promote,
      [&](const SignerRecord&) {
        return std::vector{core::admin::SelfPromotionEntry(
            {.Promotion = {.Name = before.Name, .PreviousRole = before.Role, .TargetKeyID = id, .TargetRole = req.Role},
             .Via = req.Via})};
      });
  if (!done) return done.error();
  return std::optional<SignerRecord>(before);
}

Status Signers::SetPushSettings(const port::PushSettingsRequest& req) {
  const std::string& id = req.SignerID;
  const Error not_found = Refuse(ErrorKind::kNotFound, StrCat("signer ", id, " not found"));
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::SignerPtr live = d_.signers.Get(id);
  if (!live) return not_found;
  const Time now = d_.clock.Now();
  auto set = [&](SignerRecord& rec) {
    rec.PushToken = req.PushToken;
    rec.LastSeen = now;
    rec.PushSandbox = req.Sandbox;
    // A request without a public key keeps the stored one, whereas the token and the sandbox flag
    // are overwritten whatever was sent.
    if (req.PushPubKey) rec.PushPubKey = *req.PushPubKey;
  };
  auto done = SaveChanged(*hold, Quiet(id, d_.logger), "signer", *live, set);
  if (!done) return Gone(done.error(), not_found);
  return Ok();
}

// Answers false when the signer is gone, its key is no longer the one that signed, or its row
// vanished before the write. Errors are left for a busy lane or a commit that failed otherwise.
Result<bool> Signers::SetRequestKey(const port::RequestKeyRequest& req) {
  const std::string& id = req.SignerID;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::SignerPtr live = d_.signers.Get(id);
  // Only while the key that signed is still the signer's.
  if (!live || live->PublicKey != req.SignedWith) return false;
  auto set = [&](SignerRecord& rec) { rec.RequestKey = req.RequestKey; };
  auto done = SaveChanged(*hold, Quiet(id, d_.logger), "signer", *live, set);
  if (!done) {
    if (done.error().Kind() == ErrorKind::kNotFound) return false;
    return done.error();
  }
  return true;
}

// Does not wait for the lane, so it can land while a change is between reading a record and
// committing it.
void Signers::Touch(std::string_view signer_id) {
  // Nobody's change: the row first (a failed write is dropped, the store
  // logged it), then the registry, whatever the row did, as a liveness mark
  // the registry keeps for itself.
  static_cast<void>(d_.direct.TouchSigner(signer_id, d_.clock.Now()));
  d_.signers.UpdateLastSeen(signer_id);
}

Status Signers::ClearPushToken(std::string_view push_token) {
  // Needed before the search: an empty token would match the first signer that has none.
  if (push_token.empty()) return Ok();
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  port::SignerPtr holder;
  for (port::SignerPtr& s : d_.signers.List()) {
    if (s->PushToken == push_token) {
      holder = std::move(s);
      break;
    }
  }
  // Nobody holds the token, which is the state the caller wants, so this is success.
  if (!holder) return Ok();
  const std::string id = holder->SignerID;
  const std::string token(push_token);
  // Cleared only while it still holds that token.
  auto clear = [&](SignerRecord& rec) {
    if (rec.PushToken == token) rec.PushToken.clear();
  };
  auto done = SaveChanged(*hold, Quiet(id, d_.logger), "push_relay", *holder, clear);
  // A row that is already gone took its token with it, so not found counts as done.
  if (!done && done.error().Kind() != ErrorKind::kNotFound) return done.error();
  return Ok();
}

// Makes a pending signer root on the strength of a CA certificate, if no root exists yet. An
// existing root is reported before the signer is looked at, so kRootExists comes back even for an
// unknown id or a wrong key.
Result<port::RootChange> Signers::PromoteRoot(const port::CARootPromotionRequest& req) {
  using RootChange = port::RootChange;
  const std::string& id = req.SignerID;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Every change of a role runs on the lane, so no root can be made between
  // this look and the commit.
  for (const port::SignerPtr& s : d_.signers.List()) {
    // Only an approved root counts; a pending record that carries the root role does not block the
    // promotion.
    if (RoleOf(*s) == core::access::Role::kRoot && s->Approved) return RootChange::kRootExists;
  }
  port::SignerPtr live = d_.signers.Get(id);
  // The signer must be pending and still hold the key the request names; otherwise nothing is
  // written and the caller is told so without an error.
  if (!live || live->Approved || live->PublicKey != req.PublicKey) return RootChange::kNotChanged;
  const SignerRecord before = *live;
  auto promote = [&](SignerRecord& rec) {
    rec.Role = "root";
    rec.Approved = true;
    rec.IdentityCert = req.Cert;
    rec.VerificationCode.clear();
  };
  AdminActor self = Quiet(id, d_.logger);
  self.Signer.Role = "root";
  auto done = SaveChanged(*hold, self, "bootstrap", before, promote, [&](const SignerRecord&) {
    return std::vector{core::admin::SelfPromotionEntry(
        {.Promotion = {.Name = before.Name, .PreviousRole = before.Role, .TargetKeyID = id, .TargetRole = "root"},
         .Via = std::string(core::admin::kViaCARootCert)})};
  });
  if (!done) return done.error();
  return RootChange::kChanged;
}

}  // namespace kovrin::admin
