// The changes of enrolled devices (workstation clients): a client's
// enrolment, an admin's signed approval, revocation and deletion, a rename
// and an owner change, and the few facts a client's requests leave on its
// record. One implementation (admin::Devices) makes each change; the client
// and phone API's routes and the signed actions decode, call and encode.
//
// Every change below but NoteSighting runs on the admin lane (see
// port/admin.h): it checks the live records, commits its rows (and, where it
// has one, its ledger entry) as one unit and only then changes the device
// registry, so that a failed change leaves rows, ledger and memory as they
// were. Errors carry the kind the surfaces answer by; the texts are the ones
// the surfaces have always answered. Besides each change's own refusals, any
// change on the lane may fail because the lane stayed busy (kUnavailable),
// with ErrOutcomeUnknown() (kUnavailable: it cannot be told whether the unit
// stands, and memory has not taken it) or with ErrChangeNotMade()
// (kInternal): nothing of it was made.
//
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/device/device.h"
#include "port/admin.h"
#include "port/devices.h"
#include "port/signers.h"

namespace kovrin::port {

// A workstation client's enrolment as it asked for it (its texts as sent).
struct DeviceEnrolment {
  std::string DeviceID;
  std::string Name;
  std::string Hostname;
  std::string OSType;
  std::string OSVersion;
  Bytes PublicKey;
  std::string KeyType;
  // Where the client says its key lives, as sent; the change keeps what
  // core::device::NormalizeKeyClaim makes of it.
  std::string KeySource;
  std::string FallbackReason;
  // A freshly drawn verification code, which the device gets when a pending
  // state starts.
  std::string VerificationCode;
};

// An admin's signed confirmation of a change on a device, as a route of the
// client and phone API receives it: the signature (standard base64, as sent)
// by the acting signer's registered key over "<word>:<device id>:<timestamp>"
// (word "approve", "revoke" or "delete"), and the timestamp exactly as sent,
// neither parsed nor bounded.
struct DeviceConfirmation {
  std::string Signature;  // "" when the body had none
  std::string Timestamp;
};

// An admin's approval of a pending device. The texts are as sent: each is
// decoded, and refused, at its turn among the approval's checks.
struct DeviceApproval {
  std::string DeviceID;
  DeviceConfirmation Confirmation;
  std::string VerificationCode;
  std::string IdentityCert;  // standard base64; "" for none
  std::string OwnerSignerID;  // "" keeps the owner
};

// A rename and an owner change on a route, in one.
struct DeviceUpdate {
  std::string DeviceID;
  std::string Name;  // "" keeps the name
  std::optional<std::string> OwnerSignerID;  // nullopt keeps the owner; "" clears it
};

// The device and the owner an owner change names, as the proposal's check
// found them.
struct DeviceOwnerTarget {
  DevicePtr Device;
  SignerPtr Owner;  // null when the owner is cleared
};

class DeviceChanges {
 public:
  virtual ~DeviceChanges() = default;

  // ---- a workstation client's own

  // Enrols `in`: a new id is stored pending (enrolled and last seen now,
  // with the code); a known id with the same key (key types equal or either
  // empty) keeps its record, with hostname and OS details overwritten, the
  // name filled when empty, the key-source claim filled when none is
  // recorded (a differing claim is refused and logged), last seen now. A
  // pending record without a code or past its window starts a new pending
  // state (enrolled now, the new code). The result is the record as stored.
  // Logs its events through `log` (the request's), component "device". No
  // ledger entry. Errors: ErrIdentityKeyMismatch() (kConflict) when a signer
  // or another device key holds the id.
  [[nodiscard]] virtual Result<core::device::EnrolledDevice> Enroll(const DeviceEnrolment& in,
                                                                    const logging::Logger& log) = 0;

  // What one of the device's requests tells of it: last seen now, and the
  // client's name and version ("unreported" is the caller's word for none)
  // where they differ from the record's. Written on the shared database, each
  // write a statement of its own, off the admin lane (a request's side note,
  // not a change anyone made); the registry takes what was written. A failed
  // write is not reported (the store logs it) and is written again by the
  // next request. An unknown id changes nothing.
  virtual void NoteSighting(std::string_view device_id, std::string_view client_name,
                            std::string_view client_version) = 0;

  // ---- an admin's, on a route (actor.Surface kRoute) or as a signed action
  // (kAction). Every entry carries, on a route, the admin's signed
  // confirmation (actor id and role, the signature, signed now), and in an
  // action the signatures of `actor`.

  // Route only. In this order: the actor below admin: 403 "admin role
  // required"; no signature: 400 "signature required — signer must sign the
  // approve action"; no device: 404 "device not found"; past its window: 403
  // "enrollment request expired — device must re-enroll to get a fresh code";
  // a wrong code: counted (in memory), 403 "invalid verification code
  // (attempt n/3)", and at the third the device is deleted (its row, as a
  // unit without entry): 403 "verification code wrong 3 times — device
  // deleted, must re-enroll"; 400 "invalid signature encoding"; 403 "invalid
  // signature — signer verification failed"; 400 "identity_cert is not
  // valid base64"; the CA's refusal: ErrIdentityCertRefused (400; a CA that
  // cannot be asked leaves the certificate unverified, asked off the lane);
  // 400 "owner_signer_id %q is not a registered signer" / "... names a
  // signer that is not approved yet"; the device gone meanwhile: 404 "device
  // <id> not found". Then one unit: the whole record saved approved (by the
  // actor, now, code cleared, the certificate and owner given) with its
  // "UPDATE" "system" entry. The result is the record as stored.
  [[nodiscard]] virtual Result<core::device::EnrolledDevice> Approve(const AdminActor& actor,
                                                                     const DeviceApproval& in) = 0;

  // The proposal's check of revoke_device, changing nothing: 400
  // "device_id is required"; 404 "device not found". The device as it is.
  [[nodiscard]] virtual Result<DevicePtr> CheckRevoke(std::string_view device_id) const = 0;
  // Clears the device's approval (everything else stays) with its "REVOKE"
  // "system" entry. On a route (`confirmation` given): the actor below admin:
  // 403 "admin role required"; no signature: 400 "signature required"; a
  // signature that is not base64 or does not verify: 403 "invalid
  // signature"; an id without a row changes nothing, records nothing and
  // succeeds. As an action: not in the registry, or no row: 404 "device not
  // found"; an approval already withdrawn is withdrawn again.
  [[nodiscard]] virtual Status Revoke(const AdminActor& actor, std::string_view device_id,
                                      const std::optional<DeviceConfirmation>& confirmation) = 0;

  // Route only. Removes a device that is not approved, its row with its
  // "DELETE" "system" entry. In this order: the actor below super_admin: 403
  // "only root or super_admin can delete devices"; 400 "signature required";
  // 403 "invalid signature"; 404 "device not found"; approved: 409 "cannot
  // delete an approved device — revoke it first".
  [[nodiscard]] virtual Status Delete(const AdminActor& actor, std::string_view device_id,
                                      const DeviceConfirmation& confirmation) = 0;

  // Route only: renames and re-owns as `in` says, in one unit without
  // entry. In this order: 404 "device not found"; a name from an actor below
  // admin that does not own the device: 403 "only an admin or the device's
  // owner can rename it"; an owner from an actor below admin: 403
  // "insufficient role to change device ownership"; a non-empty owner: 400
  // "owner_signer_id %q is not a registered signer" / "... names a signer
  // that is not approved yet". Nothing to change: nothing written.
  [[nodiscard]] virtual Status Update(const AdminActor& actor, const DeviceUpdate& in) = 0;

  // The proposal's check of set_device_owner by `proposer`, changing
  // nothing. In this order: 400 "device_id is required"; 404 "device not
  // found"; the proposer below admin: 403 "insufficient role to change
  // device ownership"; a non-empty owner: 400 "owner_signer_id is not a
  // registered signer" / "owner_signer_id names a signer that is not
  // approved yet".
  [[nodiscard]] virtual Result<DeviceOwnerTarget> CheckSetOwner(const core::signer::SignerRecord& proposer,
                                                                std::string_view device_id,
                                                                std::string_view owner_signer_id) const = 0;
  // Action only: sets the owner ("" clears it) with its "UPDATE" "system"
  // entry. 404 "device not found" (also without a row); a non-empty owner
  // missing or not approved: 400 "owner_signer_id is no longer an approved
  // signer".
  [[nodiscard]] virtual Status SetOwner(const AdminActor& actor, std::string_view device_id,
                                        std::string_view owner_signer_id) = 0;
};

}  // namespace kovrin::port
