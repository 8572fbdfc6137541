/*
 * Each builder encodes its payload record to JSON and passes the bytes, with the action and device
 * id, to one helper that fills the ledger parameters. The device id goes into both the entry's
 * resource id and the payload, from the same source, so the two agree.
 */
#include "core/admin/device_trail.h"

namespace kovrin::core::admin {
namespace {

ledger::NewEntryParams DeviceEntry(std::string_view action, std::string_view device_id, std::string payload) {
  ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = std::string(kDeviceTrail);
  p.ResourceID = std::string(device_id);
  p.Payload = std::move(payload);
  return p;
}

}  // namespace

// The call order fixes the byte order of the text, whatever order the struct declares its fields
// in.
void WriteJSON(json::Writer& w, const DeviceApproved& a) {
  w.BeginObject();
  w.Field("approved_by", a.ApprovedBy);
  w.Field("device_id", a.DeviceID);
  w.Field("owner_signer_id", a.OwnerSignerID);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DeviceNamed& n) {
  w.BeginObject();
  w.Field("device_id", n.DeviceID);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DeviceOwnerSet& o) {
  w.BeginObject();
  w.Field("device_id", o.DeviceID);
  w.Field("owner_signer_id", o.OwnerSignerID);
  w.EndObject();
}

ledger::NewEntryParams DeviceApprovedEntry(const DeviceApproved& approved) {
  return DeviceEntry(kDeviceApproveAction, approved.DeviceID, json::Encode(approved));
}

ledger::NewEntryParams DeviceRevokedEntry(std::string_view device_id) {
  // The view is copied into a temporary record, which lives until the encoding is done.
  return DeviceEntry(kDeviceRevokeAction, device_id, json::Encode(DeviceNamed{std::string(device_id)}));
}

ledger::NewEntryParams DeviceDeletedEntry(std::string_view device_id) {
  return DeviceEntry(kDeviceDeleteAction, device_id, json::Encode(DeviceNamed{std::string(device_id)}));
}

ledger::NewEntryParams DeviceOwnerSetEntry(const DeviceOwnerSet& owner) {
  return DeviceEntry(kDeviceOwnerAction, owner.DeviceID, json::Encode(owner));
}

}  // namespace kovrin::core::admin
