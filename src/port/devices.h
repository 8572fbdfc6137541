// The enrolled-device registry (workstation clients) as the other subsystems
// see it, one interface per role.
//
// Records are immutable snapshots handed out as shared pointers to const: a
// reader sees a record wholly before or wholly after a change, the next Get
// after a change returns the changed record, and a holder of an older
// snapshot keeps reading the older values. Fields that a caller sets beyond a
// registry operation (ApprovedAt after Approve, say) are set with
// UpdateIfPresent of the registry.
//
// All implementations are safe to share between threads. No operation touches
// the database: an admin change commits its rows first and then changes the
// registry (see admin::Lane).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/device/device.h"
#include "port/identity_errors.h"
#include "port/record_edit.h"

namespace kovrin::port {

using DevicePtr = std::shared_ptr<const core::device::EnrolledDevice>;

// A condition on the current record. May be empty (always true).
using DevicePredicate = std::function<bool(const core::device::EnrolledDevice&)>;
// A change made on a private copy of the record, which then replaces it. May
// be empty (no change).
using DeviceApply = std::function<void(core::device::EnrolledDevice&)>;
// Looks at (and may change) a private copy of the record and says what
// becomes of it.
using DeviceEdit = std::function<EditVerdict(core::device::EnrolledDevice&)>;

class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  // The device under `device_id`, approved or not, or nullptr.
  [[nodiscard]] virtual DevicePtr Get(std::string_view device_id) const = 0;
};

class DeviceLookup : public DeviceGetter {
 public:
  // Every device, a new list on each call, ordered by EnrolledAt (earlier
  // first), equal instants by DeviceID in byte order.
  [[nodiscard]] virtual std::vector<DevicePtr> List() const = 0;
};

class DeviceAdmin {
 public:
  virtual ~DeviceAdmin() = default;
  [[nodiscard]] virtual DevicePtr Get(std::string_view device_id) const = 0;
  // Clears Approved; silent when absent.
  virtual void Revoke(std::string_view device_id) = 0;
  // OwnerSignerID set to `signer_id` (empty clears it); silent when absent.
  virtual void SetOwner(std::string_view device_id, std::string_view signer_id) = 0;
};

// Everything the client and phone API does with devices. Unless an error is
// named, an operation on an absent id changes nothing.
class DeviceCRUD : public DeviceLookup {
 public:
  // Sets Approved and EnrolledBy = `approver_signer_id`; ApprovedAt is the
  // caller's. Error: "device %s not found".
  [[nodiscard]] virtual Status Approve(std::string_view device_id, std::string_view approver_signer_id) = 0;
  // Removes the device from memory.
  virtual void Delete(std::string_view device_id) = 0;
  // A new id is stored with EnrolledAt and LastSeen now, not approved. A known
  // id with the same key (equal bytes; key types equal or either empty) is
  // refreshed: Hostname, OSType, OSVersion overwritten; KeySource and
  // FallbackReason taken only when none is recorded and one is given; Name
  // filled when empty; LastSeen now; KeyType and everything else kept.
  // Error: ErrIdentityKeyMismatch() for another key.
  [[nodiscard]] virtual Status Enroll(core::device::EnrolledDevice device) = 0;
  // Absent: false, `edit` not run. Otherwise `edit` runs on a private copy of
  // the record and its verdict keeps the record, installs the copy or removes
  // the record; the result is true. The look, the decision and the change
  // happen in one hold of the write lock, so a check `edit` makes holds for
  // the change it decides, and `edit` may persist the change (or delete the
  // row) there. The callback must not call this registry; the id cannot be
  // changed.
  virtual bool Edit(std::string_view device_id, const DeviceEdit& edit) = 0;
  // Records a contact at `seen`: LastSeen = `seen`; when the client name or
  // version differs from the stored one (exact text), both are stored and the
  // result is true. False otherwise, and for an absent id.
  virtual bool NoteSeen(std::string_view device_id, std::string_view client_name,
                        std::string_view client_version, Time seen) = 0;
  // For a present device that is not approved: EnrolledAt and LastSeen now
  // (one reading), the new code, VerifyAttempts 0. Otherwise nothing.
  virtual void ResetPending(std::string_view device_id, std::string_view verification_code) = 0;
  // Clears Approved; silent when absent.
  virtual void Revoke(std::string_view device_id) = 0;
  // Absent, or `predicate` given and false: false, `apply` not run.
  // Otherwise `apply` (when given) changes a private copy that then replaces
  // the record, and the result is true, all in one hold of the write lock (the
  // way to change several fields at once, e.g. on approval). The callbacks
  // must not call this registry; the id cannot be changed.
  virtual bool UpdateIfPresent(std::string_view device_id, const DevicePredicate& predicate,
                               const DeviceApply& apply) = 0;
};

}  // namespace kovrin::port
