// The live enrolled devices (workstation clients) of the gateway, in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/repo/record_map.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "port/devices.h"
#include "port/record_sync.h"

namespace kovrin::adapter::repo {

using port::DevicePtr;

// Every enrolled device by DeviceID, as immutable snapshots (see
// port/devices.h for the sharing rules and each operation's contract). Built
// empty, filled by the assembly with Replace, kept in step with other
// gateways by Replace and Delete. Never touches the database and never logs.
// Thread-safe; one lock, never held while calling out except into the
// callbacks an operation is given.
class EnrolledDeviceRegistry final : public port::DeviceCRUD, public port::DeviceAdmin, public port::DeviceSync {
 public:
  // `clock` gives "now" for EnrolledAt and LastSeen; it must outlive the
  // registry.
  explicit EnrolledDeviceRegistry(const Clock& clock = base::SystemClock()) : clock_(clock) {}

  Status Approve(std::string_view device_id, std::string_view approver_signer_id) override;
  void Delete(std::string_view device_id) override;
  bool Edit(std::string_view device_id, const port::DeviceEdit& edit) override;
  Status Enroll(core::device::EnrolledDevice device) override;
  DevicePtr Get(std::string_view device_id) const override;
  std::vector<DevicePtr> List() const override;
  bool NoteSeen(std::string_view device_id, std::string_view client_name, std::string_view client_version,
                Time seen) override;
  void ResetPending(std::string_view device_id, std::string_view verification_code) override;
  void Revoke(std::string_view device_id) override;
  void SetOwner(std::string_view device_id, std::string_view signer_id) override;
  bool UpdateIfPresent(std::string_view device_id, const port::DevicePredicate& predicate,
                       const port::DeviceApply& apply) override;

  // Stores the record under its DeviceID as it is, replacing whatever was
  // there; no checks. Holders of the previous snapshot keep the old values.
  void Replace(core::device::EnrolledDevice device);

  // For the registry sync: stores `device` under `device_id` (removes the id
  // when nullopt) only while `still(current)` holds for the record held now
  // (nullptr when absent), in one hold of the write lock; true when it
  // changed something. `still` must not call back into the registry.
  bool ReplaceIf(std::string_view device_id, const std::function<bool(const core::device::EnrolledDevice*)>& still,
                 std::optional<core::device::EnrolledDevice> device) override;

  // Name set to `name`; silent when absent.
  void UpdateName(std::string_view device_id, std::string_view name);


 private:
  // Copy-on-write without callbacks (the write lock only for the swap).
  template <class Change>
  bool Mutate(std::string_view device_id, Change&& change);

  const Clock& clock_;
  mutable base::RWMutex mu_;
  RecordMap<DevicePtr> devices_;  // guarded by mu_; never hold another registry's lock with it
};

}  // namespace kovrin::adapter::repo
