/*
 * Holds the device records as immutable shared snapshots in a map guarded by mu_. Get and List
 * take the lock shared and hand out pointers that stay valid and unchanged after later edits;
 * writers take it exclusively, change a copy and swap it in. The callbacks of Edit and
 * UpdateIfPresent run under the exclusive lock, so they must not call back into the registry.
 */
#include "adapter/repo/device_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"

namespace kovrin::adapter::repo {

using core::device::EnrolledDevice;

namespace {

// The key bytes must be equal. The type is compared only when both sides carry one, so a record
// without a type still matches.
bool KeysMatch(const EnrolledDevice& stored, const EnrolledDevice& presented) {
  if (!std::ranges::equal(stored.PublicKey, presented.PublicKey)) return false;
  return stored.KeyType.empty() || presented.KeyType.empty() || stored.KeyType == presented.KeyType;
}

}  // namespace

// `change` edits the record it is handed and returns whether the edit is to be kept. Approve
// relies on the result to tell an unknown id.
template <class Change>
bool EnrolledDeviceRegistry::Mutate(std::string_view device_id, Change&& change) {
  return CopyOnWrite(mu_, devices_, device_id, std::forward<Change>(change));
}

Status EnrolledDeviceRegistry::Enroll(EnrolledDevice device) {
  // Must stay declared above the lock: locals are destroyed in reverse order, so the last
  // reference is dropped after unlocking.
  DevicePtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = devices_.find(device.DeviceID);
  if (it != devices_.end()) {
    const EnrolledDevice& stored = *it->second;
    // Checked before anything is copied, so a known id presented with another key leaves the
    // record as it was.
    if (!KeysMatch(stored, device)) return port::ErrIdentityKeyMismatch();
    // Starting from the stored record keeps approval, owner and enrollment time when a device
    // enrolls again with the same key.
    auto copy = std::make_shared<EnrolledDevice>(stored);
    copy->Hostname = std::move(device.Hostname);
    copy->OSType = std::move(device.OSType);
    copy->OSVersion = std::move(device.OSVersion);
    // Source and reason are taken together and only once; a later enrollment cannot overwrite a
    // recorded source.
    if (copy->KeySource.empty() && !device.KeySource.empty()) {
      copy->KeySource = std::move(device.KeySource);
      copy->FallbackReason = std::move(device.FallbackReason);
    }
    // A name already set, for example through UpdateName, wins over the one the device sends.
    if (copy->Name.empty() && !device.Name.empty()) copy->Name = std::move(device.Name);
    copy->LastSeen = clock_.Now();
    replaced = std::exchange(it->second, std::move(copy));
    return Ok();
  }
  device.EnrolledAt = clock_.Now();
  device.LastSeen = clock_.Now();
  // A new record starts unapproved whatever the caller filled in.
  device.Approved = false;
  // Copied first, because the next line moves `device` away.
  std::string id = device.DeviceID;
  devices_.emplace(std::move(id), std::make_shared<const EnrolledDevice>(std::move(device)));
  return Ok();
}

void EnrolledDeviceRegistry::ResetPending(std::string_view device_id, std::string_view verification_code) {
  Mutate(device_id, [&](EnrolledDevice& d) {
    // An approved device keeps its record untouched; otherwise the new code comes with a fresh
    // enrollment time and zero attempts.
    if (d.Approved) return false;
    const Time now = clock_.Now();
    d.EnrolledAt = now;
    d.LastSeen = now;
    d.VerificationCode = std::string(verification_code);
    d.VerifyAttempts = 0;
    return true;
  });
}

// Stores the record as given, with no key check and no timestamps, unlike Enroll, and adds it when
// the id is unknown.
void EnrolledDeviceRegistry::Replace(EnrolledDevice device) {
  DevicePtr rec = std::make_shared<const EnrolledDevice>(std::move(device));
  const std::string id = rec->DeviceID;
  std::unique_lock lock(mu_);
  // After the swap `rec` holds the replaced snapshot, released after the lock.
  std::swap(devices_[id], rec);
}

DevicePtr EnrolledDeviceRegistry::Get(std::string_view device_id) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : it->second;
}

Status EnrolledDeviceRegistry::Approve(std::string_view device_id, std::string_view approver_signer_id) {
  const bool found = Mutate(device_id, [&](EnrolledDevice& d) {
    d.Approved = true;
    d.EnrolledBy = std::string(approver_signer_id);
    return true;
  });
  if (!found) return Error::Of(base::ErrorKind::kNotFound, StrCat("device ", device_id, " not found"));
  return Ok();
}

// Only the flag changes: EnrolledBy and the owner stay, and an unknown id is ignored silently.
void EnrolledDeviceRegistry::Revoke(std::string_view device_id) {
  Mutate(device_id, [](EnrolledDevice& d) {
    d.Approved = false;
    return true;
  });
}

void EnrolledDeviceRegistry::SetOwner(std::string_view device_id, std::string_view signer_id) {
  Mutate(device_id, [&](EnrolledDevice& d) {
    d.OwnerSignerID = std::string(signer_id);
    return true;
  });
}

void EnrolledDeviceRegistry::Delete(std::string_view device_id) {
  DevicePtr removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  removed = std::move(it->second);
  devices_.erase(it);
}

// True means the device was found, even when the verdict is kKeep. The callback works on a private
// copy, so kKeep discards whatever it changed.
bool EnrolledDeviceRegistry::Edit(std::string_view device_id, const port::DeviceEdit& edit) {
  DevicePtr released;  // the replaced or removed snapshot, released after the lock
  std::unique_lock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  auto copy = std::make_shared<EnrolledDevice>(*it->second);
  switch (edit(*copy)) {
    case port::EditVerdict::kKeep:
      break;
    case port::EditVerdict::kReplace:
      // The callback may have altered the id, which has to stay equal to the map key.
      copy->DeviceID = it->first;
      released = std::exchange(it->second, std::move(copy));
      break;
    case port::EditVerdict::kRemove:
      released = std::move(it->second);
      devices_.erase(it);
      break;
  }
  return true;
}

void EnrolledDeviceRegistry::UpdateName(std::string_view device_id, std::string_view name) {
  Mutate(device_id, [&](EnrolledDevice& d) {
    d.Name = std::string(name);
    return true;
  });
}

bool EnrolledDeviceRegistry::NoteSeen(std::string_view device_id, std::string_view client_name,
                                      std::string_view client_version, Time seen) {
  bool changed = false;
  Mutate(device_id, [&](EnrolledDevice& d) {
    d.LastSeen = seen;
    // Compared before the fields are overwritten. A first call with a new version returns true and
    // the same call again false, yet LastSeen is set both times.
    changed = d.ClientVersion != client_version || d.ClientName != client_name;
    if (changed) {
      d.ClientVersion = std::string(client_version);
      d.ClientName = std::string(client_name);
    }
    return true;
  });
  return changed;
}

bool EnrolledDeviceRegistry::UpdateIfPresent(std::string_view device_id, const port::DevicePredicate& predicate,
                                             const port::DeviceApply& apply) {
  DevicePtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  // Test and change happen under one exclusive lock, so the condition still holds when `apply`
  // runs. An empty predicate passes, and an empty `apply` makes the call a pure check.
  if (predicate && !predicate(*it->second)) return false;
  if (!apply) return true;
  auto copy = std::make_shared<EnrolledDevice>(*it->second);
  apply(*copy);
  copy->DeviceID = it->first;  // the map key; the record must stay reachable under its own id
  replaced = std::exchange(it->second, std::move(copy));
  return true;
}

std::vector<DevicePtr> EnrolledDeviceRegistry::List() const {
  std::vector<DevicePtr> out;
  {
    // Only the pointers are copied under the lock; sorting by enrollment time and device id runs
    // on immutable snapshots outside it.
    std::shared_lock lock(mu_);
    out = Values(devices_);
  }
  SortStable(out, [](const EnrolledDevice& d) { return d.EnrolledAt; },
             [](const EnrolledDevice& d) -> const std::string& { return d.DeviceID; });
  return out;
}

bool EnrolledDeviceRegistry::ReplaceIf(std::string_view device_id,
                                       const std::function<bool(const EnrolledDevice*)>& still,
                                       std::optional<EnrolledDevice> device) {
  DevicePtr fresh = device ? std::make_shared<const EnrolledDevice>(std::move(*device)) : nullptr;
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return repo::ReplaceIf(mu_, devices_, device_id, still, std::move(fresh));
}

}  // namespace kovrin::adapter::repo
