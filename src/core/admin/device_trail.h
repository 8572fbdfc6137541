// The enrolled devices' trail in the ledger: the entries an admin's change of
// a workstation client writes, their payload records and one builder for each
// entry.
//
//   "UPDATE" "system"  a pending device approved        DeviceApprovedEntry
//   "REVOKE" "system"  a device's approval withdrawn    DeviceRevokedEntry
//   "DELETE" "system"  a device removed                 DeviceDeletedEntry
//   "UPDATE" "system"  a device's owner set or cleared  DeviceOwnerSetEntry
//
// Every entry names the device as its resource id. The ledger's hash chain
// covers the payload bytes, so each builder gives byte for byte what the
// gateway has always written: a JSON object of text members in the byte
// order of their names. The builders leave the actor and the signatures to
// the admin lane, which fills them from whoever acts.
#pragma once

#include <string>
#include <string_view>

#include "core/ledger/entry.h"
#include "json/writer.h"

namespace kovrin::core::admin {

// Resource type and actions of the devices' entries.
inline constexpr std::string_view kDeviceTrail = "system";
inline constexpr std::string_view kDeviceApproveAction = "UPDATE";
inline constexpr std::string_view kDeviceRevokeAction = "REVOKE";
inline constexpr std::string_view kDeviceDeleteAction = "DELETE";
inline constexpr std::string_view kDeviceOwnerAction = "UPDATE";

// The payload of an approval: members approved_by, device_id,
// owner_signer_id, always written, in that order.
struct DeviceApproved {
  std::string DeviceID;
  std::string ApprovedBy;  // the approving signer's id
  std::string OwnerSignerID;  // the owner the device has after the approval; may be ""
  bool operator==(const DeviceApproved&) const = default;
};
void WriteJSON(json::Writer& w, const DeviceApproved& a);

// The payload of a revocation and of a deletion: the member device_id.
struct DeviceNamed {
  std::string DeviceID;
  bool operator==(const DeviceNamed&) const = default;
};
void WriteJSON(json::Writer& w, const DeviceNamed& n);

// The payload of an owner change: members device_id, owner_signer_id
// ("" when the owner was cleared), always written, in that order.
struct DeviceOwnerSet {
  std::string DeviceID;
  std::string OwnerSignerID;
  bool operator==(const DeviceOwnerSet&) const = default;
};
void WriteJSON(json::Writer& w, const DeviceOwnerSet& o);

// The entries, without actor or signatures.
ledger::NewEntryParams DeviceApprovedEntry(const DeviceApproved& approved);
ledger::NewEntryParams DeviceRevokedEntry(std::string_view device_id);
ledger::NewEntryParams DeviceDeletedEntry(std::string_view device_id);
ledger::NewEntryParams DeviceOwnerSetEntry(const DeviceOwnerSet& owner);

}  // namespace kovrin::core::admin
