/*
 * Carries out the changes to enrolled devices: enrolment, approval, revocation, deletion, renaming
 * and a change of owner. These enter the lane, which serializes them, read the device from memory,
 * check the request against it and call Commit with a database write, the trail entries and a
 * callback that makes the same change in memory. When the database reports that the row is gone,
 * the caller gets a not-found answer or memory is brought into line. Approve leaves the lane while
 * a CA is asked and checks again afterwards. NoteSighting works without the lane and so touches
 * single fields only.
 */
#include "admin/devices.h"

#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/admin/device_trail.h"
#include "port/cert_question.h"
#include "port/identity_errors.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::device::EnrolledDevice;

// Wrong verification codes after which a pending device is deleted.
constexpr int kMaxCodeAttempts = 3;

// The role a device's identity certificate is asked about.
constexpr std::string_view kDeviceCertRole = "user_device";

Error Refuse(ErrorKind kind, std::string text) { return Error::Of(kind, std::move(text)); }

// The log records of these changes name the devices' component; the
// lane's records name the surface's, as the actions' always have.
logging::Logger LogOf(const port::AdminActor& actor) { return actor.Log.With({{"component", "device"}}); }
std::string_view ComponentOf(const port::AdminActor& actor) {
  return actor.Surface == port::AdminSurface::kAction ? "webadmin" : "device";
}

// A route's change carries the admin's signed confirmation in its entry.
port::AdminActor WithConfirmation(const port::AdminActor& actor, Bytes sig, Time at) {
  port::AdminActor out = actor;
  // Replaces the signatures the actor came with instead of adding to them, so the entry carries
  // just this confirmation.
  out.Signatures = {core::ledger::Signature{
      .CertFingerprint = actor.Signer.SignerID, .Role = actor.Signer.Role, .Sig = std::move(sig), .SignedAt = at.UTC()}};
  return out;
}

bool KeysMatch(const EnrolledDevice& stored, ByteView key, std::string_view key_type) {
  if (!std::ranges::equal(stored.PublicKey, key)) return false;
  // The key bytes must be equal, but the key types are compared only when both sides name one. A
  // record stored without a type still matches a device that now sends it.
  return stored.KeyType.empty() || key_type.empty() || stored.KeyType == key_type;
}

// The condition Install and Remove hand to ReplaceIf: it accepts whatever is held, since their
// callers have done the checking on the lane.
bool Whatever(const EnrolledDevice*) { return true; }

}  // namespace

void Devices::Install(const EnrolledDevice& device) { d_.installs.ReplaceIf(device.DeviceID, Whatever, device); }

// No new record means that the entry is taken out.
void Devices::Remove(std::string_view device_id) { d_.installs.ReplaceIf(device_id, Whatever, std::nullopt); }

// Returns nothing when the owner is acceptable, that is, registered and approved. The three cases
// make the same test and differ only in wording. An empty id must not get here: it means no owner,
// and the callers skip the call for it.
std::optional<Error> Devices::RefuseOwner(std::string_view owner_signer_id, OwnerTexts texts) const {
  port::SignerPtr s = d_.signers.Get(owner_signer_id);
  switch (texts) {
    case OwnerTexts::kRoute:
      if (!s) return Refuse(ErrorKind::kInvalid, StrCat("owner_signer_id ", Quote(owner_signer_id), " is not a registered signer"));
      if (!s->Approved) {
        return Refuse(ErrorKind::kInvalid,
                      StrCat("owner_signer_id ", Quote(owner_signer_id), " names a signer that is not approved yet"));
      }
      return std::nullopt;
    case OwnerTexts::kProposal:
      if (!s) return Refuse(ErrorKind::kInvalid, "owner_signer_id is not a registered signer");
      if (!s->Approved) return Refuse(ErrorKind::kInvalid, "owner_signer_id names a signer that is not approved yet");
      return std::nullopt;
    case OwnerTexts::kApproval:
      if (!s || !s->Approved) return Refuse(ErrorKind::kInvalid, "owner_signer_id is no longer an approved signer");
      return std::nullopt;
  }
  return std::nullopt;
}

// The result has three values: nothing when the signature is not base64, false when it does not
// verify or the verification itself fails, and true when it holds. `sig` is filled as soon as
// decoding succeeds, so callers must look at the result before using it.
std::optional<bool> Devices::Confirmed(const core::signer::SignerRecord& signer, std::string_view word,
                                       std::string_view device_id, const port::DeviceConfirmation& c,
                                       Bytes& sig) const {
  auto raw = base::Base64Decode(c.Signature);
  if (!raw) return std::nullopt;
  // The signer must have signed exactly this text: for word "approve", device "d1" and timestamp
  // "T" it is "approve:d1:T". With the word and the id in it, a signature for approving one device
  // does not fit a deletion or another device.
  const std::string text = StrCat(word, ":", device_id, ":", c.Timestamp);
  auto ok = d_.signers.VerifySignature(signer.SignerID, base::AsBytes(text), *raw);
  sig = std::move(*raw);
  return ok && *ok;
}

// ---- enrolment and sightings

Result<EnrolledDevice> Devices::Enroll(const port::DeviceEnrolment& in, const logging::Logger& request_log) {
  // A first enrolment builds a new record. A repeated one starts from the stored record and
  // refreshes what the device reports about itself. Both then go through the same code-and-window
  // step and the same commit.
  const logging::Logger log = request_log.With({{"component", "device"}});
  const std::string& id = in.DeviceID;
  auto mismatch = [&] {
    log.Warn("device_enroll_key_mismatch", {{"device_id", id}});
    return port::ErrIdentityKeyMismatch();
  };
  // Held until the method returns, so no other change on the lane comes between the lookups and
  // the commit. Two first enrolments under one id cannot both find it free.
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // One id names one key, whichever kind of peer holds it.
  if (port::SignerPtr s = d_.signers.Get(id); s && s->PublicKey != in.PublicKey) return mismatch();

  const core::device::KeyClaim claim = core::device::NormalizeKeyClaim(in.KeySource, in.FallbackReason);
  const port::DevicePtr existing = d_.devices.Get(id);
  const Time now = d_.clock.Now();
  EnrolledDevice rec;
  if (existing) {
    if (!KeysMatch(*existing, in.PublicKey, in.KeyType)) return mismatch();
    // Starting from a copy carries over what the request must not change: approval, owner,
    // certificate, key, and also the count of wrong codes.
    rec = *existing;
    rec.Hostname = in.Hostname;
    rec.OSType = in.OSType;
    rec.OSVersion = in.OSVersion;
    // A recorded key source never changes.
    if (rec.KeySource.empty() && !claim.KeySource.empty()) {
      // Source and reason are recorded together, so the stored pair comes from one claim.
      rec.KeySource = claim.KeySource;
      rec.FallbackReason = claim.FallbackReason;
    }
    // A stored name wins, because Update may have set it. The name the device sends only fills an
    // empty one.
    if (rec.Name.empty()) rec.Name = in.Name;
    rec.LastSeen = now;
  } else {
    rec.DeviceID = id;
    rec.Name = in.Name;
    rec.Hostname = in.Hostname;
    rec.OSType = in.OSType;
    rec.OSVersion = in.OSVersion;
    rec.PublicKey = in.PublicKey;
    rec.KeyType = in.KeyType;
    rec.KeySource = claim.KeySource;
    rec.FallbackReason = claim.FallbackReason;
    rec.VerificationCode = in.VerificationCode;
    rec.EnrolledAt = now;
    rec.LastSeen = now;
  }
  // A client that enrols again within its window keeps its code and window.
  if (!rec.Approved && (rec.VerificationCode.empty() || rec.EnrollExpired(now))) {
    // Reached by an unapproved device whose window has run out or whose code is blank. A revoked
    // device is of the second kind: Approve cleared its code and Revoke sets none, so enrolling
    // again gives it a new code to be approved with.
    rec.EnrolledAt = now;
    rec.LastSeen = now;
    rec.VerificationCode = in.VerificationCode;
    // A new code gets all its attempts. With 2 misses left over from the old code, the first wrong
    // entry would delete the device. Within a running window the count stays, so enrolling again
    // does not win extra tries.
    rec.VerifyAttempts = 0;
  }
  // No admin acts here, so the actor carries nothing but the log, and the empty list means that
  // enrolment adds no trail entry.
  auto done = d_.lane.Commit(
      *hold, port::AdminActor{.Log = request_log}, "device", [&rec](port::RecordWrites& w) { return w.PutDevice(rec); },
      {}, [&](const auto&) { Install(rec); });
  if (!done) return done.error();

  // A differing key claim does not fail the enrolment: the recorded one stays and the attempt is
  // logged. `existing` is the record read before the commit, which is what makes this comparison
  // and the next one possible.
  if (existing && existing->KeyClaimConflicts(claim.KeySource, claim.FallbackReason)) {
    log.Warn("device_key_claim_change_refused", {{"device_id", id},
                                                 {"recorded_source", existing->KeySource},
                                                 {"recorded_reason", existing->FallbackReason},
                                                 {"claimed_source", claim.KeySource},
                                                 {"claimed_reason", claim.FallbackReason}});
  }
  if (existing && existing->KeySource.empty() && !rec.KeySource.empty()) {
    log.Info("device_key_claim_recorded", {{"device_id", id}, {"source", rec.KeySource}, {"reason", rec.FallbackReason}});
  }
  if (rec.Approved) {
    log.Info("device_reenrolled", {{"device_id", id}, {"name", rec.Name}, {"hostname", rec.Hostname}});
  } else {
    log.Info("device_enrolled", {{"device_id", id},
                                 {"name", rec.Name},
                                 {"hostname", rec.Hostname},
                                 {"expires_at", rec.EnrollExpiresAt().RFC3339()}});
  }
  return rec;
}

// Runs off the lane, so a change such as an approval may land between the read and the update.
// That is why memory is updated field by field: installing the whole record read here could undo
// that change.
void Devices::NoteSighting(std::string_view device_id, std::string_view client_name,
                           std::string_view client_version) {
  const port::DevicePtr d = d_.devices.Get(device_id);
  if (!d) return;
  const Time now = d_.clock.Now();
  const bool differs = d->ClientName != client_name || d->ClientVersion != client_version;
  // The client is written only when name or version differs, so a repeated sighting costs a single
  // write, the touch below.
  const bool client = differs && d_.records.SetDeviceClient(device_id, client_name, client_version).ok();
  const bool touched = d_.records.TouchDevice(device_id, now).ok();
  if (!client && !touched) return;
  // Only what the database accepted is copied to memory. If both writes failed, nothing changes
  // and the caller is not told.
  d_.devices.UpdateIfPresent(device_id, nullptr, [&](EnrolledDevice& rec) {
    if (touched) rec.LastSeen = now;
    if (client) {
      rec.ClientName = std::string(client_name);
      rec.ClientVersion = std::string(client_version);
    }
  });
}

// ---- approval

std::optional<Error> Devices::CheckWindowAndCode(const Lane::Hold& hold, const port::AdminActor& actor,
                                                 const logging::Logger& log, const EnrolledDevice& d,
                                                 std::string_view code, Time asked_at) {
  // Returns nothing when the approval may go on. The caller passes its hold on the lane because a
  // wrong code can end in a deletion, which is committed under that same hold.
  const std::string& id = d.DeviceID;
  // Judged at the time the approval was asked for, not at the present one, so a slow CA answer
  // does not push a timely approval out of the window.
  if (d.EnrollExpired(asked_at)) {
    log.Warn("device_approve_rejected", {{"reason", "enrollment window elapsed"},
                                         {"device_id", id},
                                         {"expired_at", d.EnrollExpiresAt().RFC3339()}});
    return Refuse(ErrorKind::kForbidden,
                  "enrollment request expired \xe2\x80\x94 device must re-enroll to get a fresh code");
  }
  // An approved device, or one without a code (revoked), passes.
  if (d.Approved || d.VerificationCode.empty() || d.VerificationCode == code) return std::nullopt;
  // Traced from a count of 0: the first wrong code gives 1 and the second 2, both below 3, so they
  // are stored and refused. The third gives 3 and goes on to the deletion.
  const int attempts = d.VerifyAttempts + 1;
  if (attempts < kMaxCodeAttempts) {
    // The count lives in memory only; the lane keeps racing approvals
    // counting one by one.
    d_.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) { rec.VerifyAttempts = attempts; });
    return Refuse(ErrorKind::kForbidden, StrCat("invalid verification code (attempt ", attempts, "/3)"));
  }
  auto done = d_.lane.Commit(
      hold, actor, ComponentOf(actor), [&id](port::RecordWrites& w) { return w.DeleteDevice(id); }, {},
      [&](const auto&) { Remove(id); });
  if (!done) {
    // Unless the row was gone already, the device stays as it was, uncounted.
    if (!done.error().Is(port::ErrRecordNotFound())) return done.error();
    // The row is gone, so the record in memory must go too. The refusal is then the same as after
    // a deletion made here.
    Remove(id);
  }
  log.Warn("device_deleted_wrong_code", {{"device_id", id}, {"attempts", attempts}});
  return Refuse(ErrorKind::kForbidden, "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll");
}

// Works in three stages: check the device and code on the lane, verify the signature and ask the
// CA off it, then enter again, repeat what may have changed and commit.
Result<EnrolledDevice> Devices::Approve(const port::AdminActor& actor, const port::DeviceApproval& in) {
  const logging::Logger log = LogOf(actor);
  const std::string& id = in.DeviceID;
  // Comes before any lookup, so a caller without the role neither learns whether the id exists nor
  // uses up code attempts.
  if (!core::access::RoleOf(actor.Signer).CanApproveDevice()) return Refuse(ErrorKind::kForbidden, "admin role required");
  if (in.Confirmation.Signature.empty()) {
    return Refuse(ErrorKind::kInvalid, "signature required \xe2\x80\x94 signer must sign the approve action");
  }

  // The record the checks pass on; the CA is asked about its key.
  port::DevicePtr asked;
  const Time asked_at = d_.clock.Now();
  {
    // The hold ends with this block. Keeping it through the CA question would make other changes
    // on the lane wait.
    auto hold = d_.lane.Enter();
    if (!hold) return hold.error();
    asked = d_.devices.Get(id);
    if (!asked) return Refuse(ErrorKind::kNotFound, "device not found");
    // The code is judged before the signature, so a wrong code counts as an attempt even when the
    // signature would have failed too.
    if (auto refused = CheckWindowAndCode(*hold, actor, log, *asked, in.VerificationCode, asked_at)) return *refused;
  }

  Bytes sig;
  // The two failures get different errors here, while Revoke and Delete answer both with the same
  // refusal.
  const std::optional<bool> good = Confirmed(actor.Signer, "approve", id, in.Confirmation, sig);
  if (!good) return Refuse(ErrorKind::kInvalid, "invalid signature encoding");
  if (!*good) return Refuse(ErrorKind::kForbidden, "invalid signature \xe2\x80\x94 signer verification failed");

  // The CA's answer may take seconds: it is waited for off the lane.
  std::optional<std::pair<Bytes, bool>> cert;  // the certificate and whether a CA confirmed it
  // The certificate is optional. Without one, the approval goes on and the record keeps what it
  // already had.
  if (!in.IdentityCert.empty()) {
    auto decoded = base::Base64Decode(in.IdentityCert);
    if (!decoded) return Refuse(ErrorKind::kInvalid, "identity_cert is not valid base64");
    auto answer = port::AskCAForCert(d_.ca, d_.identity, d_.clock, id, *decoded, asked->PublicKey, asked->KeyType,
                                     kDeviceCertRole);
    if (answer && !answer->Valid) {
      log.Warn("approve_device_cert_refused",
               {{"device_id", id}, {"reason_code", answer->ReasonCode}, {"reason", answer->Reason}});
      return port::ErrIdentityCertRefused(*answer);
    }
    // No CA could be asked: the certificate is kept, unverified.
    if (!answer) {
      log.Warn("approve_device_cert_stored_unverified", {{"device_id", id}, {"ask_error", answer.error().message()}});
    }
    // A refusal has returned above, so ok() is true here only for a certificate the CA confirmed,
    // and false when no answer came.
    cert.emplace(std::move(*decoded), answer.ok());
  }

  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  // Checked under the final hold, so that the owner's approval is read right before the commit and
  // not before the wait for the CA.
  if (!in.OwnerSignerID.empty()) {
    if (auto refused = RefuseOwner(in.OwnerSignerID, OwnerTexts::kRoute)) return *refused;
  }
  const Error gone = Refuse(ErrorKind::kNotFound, StrCat("device ", id, " not found"));
  port::DevicePtr live = d_.devices.Get(id);
  // Another key under the id is another device, enrolled after this one
  // went: not the one the CA was asked about.
  if (!live || live->PublicKey != asked->PublicKey || live->KeyType != asked->KeyType) return gone;
  // Changed meanwhile (enrolled again, say): the checks hold for it too.
  if (live != asked) {
    // If the device has enrolled again with a new code, the code given here no longer fits and
    // counts as a wrong attempt against the new one.
    if (auto refused = CheckWindowAndCode(*hold, actor, log, *live, in.VerificationCode, asked_at)) return *refused;
  }
  const Time now = d_.clock.Now();
  // Copied from the live record, not from the one asked about, so that changes made during the
  // wait, such as a sighting, are kept.
  EnrolledDevice rec = *live;
  if (cert) {
    rec.IdentityCert = cert->first;
    rec.IdentityCertVerified = cert->second;
  }
  // An empty owner in the request leaves the present owner in place; it does not clear it.
  if (!in.OwnerSignerID.empty()) rec.OwnerSignerID = in.OwnerSignerID;
  rec.Approved = true;
  rec.EnrolledBy = actor.Signer.SignerID;
  rec.ApprovedAt = now;
  rec.VerificationCode.clear();
  rec.VerifyAttempts = 0;
  // The entry names the owner the record ends up with, even when the request gave none. A row that
  // has vanished by now is answered as not found.
  auto done = d_.lane.Commit(
      *hold, WithConfirmation(actor, std::move(sig), now), ComponentOf(actor),
      [&rec](port::RecordWrites& w) { return w.SaveDevice(rec); },
      {core::admin::DeviceApprovedEntry(
          {.DeviceID = id, .ApprovedBy = actor.Signer.SignerID, .OwnerSignerID = rec.OwnerSignerID})},
      [&](const auto&) { Install(rec); });
  if (!done) return done.error().Is(port::ErrRecordNotFound()) ? gone : done.error();
  log.Info("device_approved", {{"device_id", id},
                               {"approved_by", actor.Signer.SignerID},
                               {"owner", rec.OwnerSignerID},
                               {"identity_cert_bytes", rec.IdentityCert.size()}});
  return rec;
}

// ---- revocation and deletion

Result<port::DevicePtr> Devices::CheckRevoke(std::string_view device_id) const {
  // Only checks, without the lane, and changes nothing. The device may be gone by the time Revoke
  // runs, which is why Revoke deals with a missing device itself.
  if (device_id.empty()) return Refuse(ErrorKind::kInvalid, "device_id is required");
  port::DevicePtr d = d_.devices.Get(device_id);
  if (!d) return Refuse(ErrorKind::kNotFound, "device not found");
  return d;
}

// With a confirmation, role and signature are checked here and the signature goes into the entry.
// Without one, the actor is used as it came, so the caller must have settled beforehand that the
// change is allowed.
Status Devices::Revoke(const port::AdminActor& actor, std::string_view device_id,
                       const std::optional<port::DeviceConfirmation>& confirmation) {
  const std::string id(device_id);
  port::AdminActor acting = actor;
  if (confirmation) {
    if (!core::access::RoleOf(actor.Signer).CanApproveDevice()) {
      return Refuse(ErrorKind::kForbidden, "admin role required");
    }
    if (confirmation->Signature.empty()) return Refuse(ErrorKind::kInvalid, "signature required");
    Bytes sig;
    const std::optional<bool> good = Confirmed(actor.Signer, "revoke", id, *confirmation, sig);
    if (!good || !*good) return Refuse(ErrorKind::kForbidden, "invalid signature");
    acting = WithConfirmation(actor, std::move(sig), d_.clock.Now());
  }
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Error not_found = Refuse(ErrorKind::kNotFound, "device not found");
  // Without a confirmation, a device unknown to memory is refused at once. With one, the commit is
  // tried anyway and the database decides.
  if (!confirmation && !d_.devices.Get(id)) return not_found;
  // Used by the commit and by the missing-row path below. It clears the approval alone; name,
  // owner and key stay, so the device can enrol again under the same record.
  auto revoke = [&] { d_.devices.UpdateIfPresent(id, nullptr, [](EnrolledDevice& rec) { rec.Approved = false; }); };
  auto done = d_.lane.Commit(
      *hold, acting, ComponentOf(actor), [&id](port::RecordWrites& w) { return w.RevokeDevice(id); },
      {core::admin::DeviceRevokedEntry(id)}, [&](const auto&) { revoke(); });
  if (!done) {
    if (!done.error().Is(port::ErrRecordNotFound())) return done.error();
    // No row: nothing was revoked and nothing is recorded. Memory never
    // holds approved what the database does not.
    revoke();
    // With a confirmation, a missing row still ends in Ok, since the device is not approved in
    // either place.
    if (!confirmation) return not_found;
  }
  if (confirmation) LogOf(actor).Info("device_revoked", {{"device_id", id}, {"revoked_by", actor.Signer.SignerID}});
  return Ok();
}

Status Devices::Delete(const port::AdminActor& actor, std::string_view device_id,
                       const port::DeviceConfirmation& confirmation) {
  const std::string id(device_id);
  if (!core::access::RoleOf(actor.Signer).CanDeleteDevice()) {
    return Refuse(ErrorKind::kForbidden, "only root or super_admin can delete devices");
  }
  if (confirmation.Signature.empty()) return Refuse(ErrorKind::kInvalid, "signature required");
  Bytes sig;
  const std::optional<bool> good = Confirmed(actor.Signer, "delete", id, confirmation, sig);
  if (!good || !*good) return Refuse(ErrorKind::kForbidden, "invalid signature");

  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Error not_found = Refuse(ErrorKind::kNotFound, "device not found");
  port::DevicePtr d = d_.devices.Get(id);
  if (!d) return not_found;
  // Tested on the lane, under the hold the deletion uses, so an approval cannot slip in between.
  // An approved device takes two steps: Revoke first, then Delete.
  if (d->Approved) return Refuse(ErrorKind::kConflict, "cannot delete an approved device \xe2\x80\x94 revoke it first");
  auto done = d_.lane.Commit(
      *hold, WithConfirmation(actor, std::move(sig), d_.clock.Now()), ComponentOf(actor),
      [&id](port::RecordWrites& w) { return w.DeleteDevice(id); }, {core::admin::DeviceDeletedEntry(id)},
      [&](const auto&) { Remove(id); });
  if (!done) {
    if (!done.error().Is(port::ErrRecordNotFound())) return done.error();
    Remove(id);  // the row was gone already
    return not_found;
  }
  LogOf(actor).Info("device_deleted", {{"device_id", id}, {"deleted_by", actor.Signer.SignerID}});
  return Ok();
}

// ---- name and owner

Status Devices::Update(const port::AdminActor& actor, const port::DeviceUpdate& in) {
  // An empty Name means no renaming. OwnerSignerID has three states: absent leaves the owner,
  // present but empty removes it, and a value sets it.
  const std::string& id = in.DeviceID;
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Error not_found = Refuse(ErrorKind::kNotFound, "device not found");
  port::DevicePtr d = d_.devices.Get(id);
  if (!d) return not_found;
  const bool admin = core::access::IsAdmin(actor.Signer);
  // The device's owner may rename it without being an admin, but the check after this one keeps
  // ownership changes to admins.
  if (!in.Name.empty() && !admin && d->OwnerSignerID != actor.Signer.SignerID) {
    return Refuse(ErrorKind::kForbidden, "only an admin or the device's owner can rename it");
  }
  if (in.OwnerSignerID && !admin) return Refuse(ErrorKind::kForbidden, "insufficient role to change device ownership");
  if (in.OwnerSignerID && !in.OwnerSignerID->empty()) {
    if (auto refused = RefuseOwner(*in.OwnerSignerID, OwnerTexts::kRoute)) return *refused;
  }
  // A request with nothing to change succeeds without a commit, though only after the device was
  // found.
  if (in.Name.empty() && !in.OwnerSignerID) return Ok();
  auto done = d_.lane.Commit(
      *hold, actor, ComponentOf(actor),
      [&in](port::RecordWrites& w) -> Status {
        // Both writes belong to one commit. A failure to set the name returns before the owner is
        // written.
        if (!in.Name.empty()) {
          if (auto st = w.SetDeviceName(in.DeviceID, in.Name); !st) return st;
        }
        if (in.OwnerSignerID) return w.SetDeviceOwner(in.DeviceID, *in.OwnerSignerID);
        return Ok();
      },
      {},
      [&](const auto&) {
        // Mirrors the two writes under the same conditions, so that memory takes over just what
        // was requested.
        d_.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) {
          if (!in.Name.empty()) rec.Name = in.Name;
          if (in.OwnerSignerID) rec.OwnerSignerID = *in.OwnerSignerID;
        });
      });
  if (!done) return done.error().Is(port::ErrRecordNotFound()) ? not_found : done.error();
  if (in.OwnerSignerID) {
    LogOf(actor).Info("device_owner_set",
                      {{"device_id", id}, {"owner", *in.OwnerSignerID}, {"by", actor.Signer.SignerID}});
  }
  return Ok();
}

// Checks a proposed change without the lane and changes nothing. It returns the device and the new
// owner's record; Owner stays null when the proposal is to remove the owner.
Result<port::DeviceOwnerTarget> Devices::CheckSetOwner(const core::signer::SignerRecord& proposer,
                                                       std::string_view device_id,
                                                       std::string_view owner_signer_id) const {
  if (device_id.empty()) return Refuse(ErrorKind::kInvalid, "device_id is required");
  port::DeviceOwnerTarget target{.Device = d_.devices.Get(device_id), .Owner = nullptr};
  if (!target.Device) return Refuse(ErrorKind::kNotFound, "device not found");
  if (!core::access::IsAdmin(proposer)) {
    return Refuse(ErrorKind::kForbidden, "insufficient role to change device ownership");
  }
  if (!owner_signer_id.empty()) {
    if (auto refused = RefuseOwner(owner_signer_id, OwnerTexts::kProposal)) return *refused;
    target.Owner = d_.signers.Get(owner_signer_id);
  }
  return target;
}

// Carries out a change of owner. The role is not looked at here: CheckSetOwner tests the
// proposer's. Device and owner are checked again, because either may have changed since the
// proposal.
Status Devices::SetOwner(const port::AdminActor& actor, std::string_view device_id,
                         std::string_view owner_signer_id) {
  const std::string id(device_id);
  const std::string owner(owner_signer_id);
  auto hold = d_.lane.Enter();
  if (!hold) return hold.error();
  const Error not_found = Refuse(ErrorKind::kNotFound, "device not found");
  if (!d_.devices.Get(id)) return not_found;
  if (!owner.empty()) {
    if (auto refused = RefuseOwner(owner, OwnerTexts::kApproval)) return *refused;
  }
  // Unlike an owner change through Update, this one writes a trail entry. An empty owner is stored
  // as it is and leaves the device without one.
  auto done = d_.lane.Commit(
      *hold, actor, ComponentOf(actor), [&](port::RecordWrites& w) { return w.SetDeviceOwner(id, owner); },
      {core::admin::DeviceOwnerSetEntry({.DeviceID = id, .OwnerSignerID = owner})},
      [&](const auto&) {
        d_.devices.UpdateIfPresent(id, nullptr, [&](EnrolledDevice& rec) { rec.OwnerSignerID = owner; });
      });
  if (!done) return done.error().Is(port::ErrRecordNotFound()) ? not_found : done.error();
  return Ok();
}

}  // namespace kovrin::admin
