/*
 * Converts the enrolled device record to and from JSON, reduces a client's claim about its key to
 * known values, and derives the enrolment deadline. The writer and the reader must use the same
 * keys, or a field is lost on a round trip. Expiry is computed from EnrolledAt on each call and
 * not stored.
 */
#include "core/device/device.h"

namespace kovrin::core::device {

void WriteJSON(json::Writer& w, const EnrolledDevice& d) {
  w.BeginObject();
  w.Field("device_id", d.DeviceID);
  w.Field("name", d.Name);
  w.Field("hostname", d.Hostname);
  w.Field("os_type", d.OSType);
  w.Field("os_version", d.OSVersion);
  w.Field("public_key", d.PublicKey);
  w.Field("key_type", d.KeyType);
  w.FieldOmitEmpty("key_source", d.KeySource);
  w.FieldOmitEmpty("fallback_reason", d.FallbackReason);
  w.FieldOmitEmpty("enrolled_by", d.EnrolledBy);
  w.FieldOmitEmpty("owner_signer_id", d.OwnerSignerID);
  w.Field("enrolled_at", d.EnrolledAt);
  w.Field("approved", d.Approved);
  w.FieldOmitEmpty("approved_at", d.ApprovedAt);
  w.Field("last_seen", d.LastSeen);
  w.FieldOmitEmpty("client_version", d.ClientVersion);
  w.FieldOmitEmpty("client_name", d.ClientName);
  w.FieldOmitEmpty("client_outdated", d.ClientOutdated);
  w.FieldOmitEmpty("identity_cert", d.IdentityCert);
  w.Field("identity_cert_verified", d.IdentityCertVerified);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, EnrolledDevice& d) {
  r.Field("device_id", d.DeviceID);
  r.Field("name", d.Name);
  r.Field("hostname", d.Hostname);
  r.Field("os_type", d.OSType);
  r.Field("os_version", d.OSVersion);
  r.Field("public_key", d.PublicKey);
  r.Field("key_type", d.KeyType);
  r.Field("key_source", d.KeySource);
  r.Field("fallback_reason", d.FallbackReason);
  r.Field("enrolled_by", d.EnrolledBy);
  r.Field("owner_signer_id", d.OwnerSignerID);
  r.Field("enrolled_at", d.EnrolledAt);
  r.Field("approved", d.Approved);
  r.Field("approved_at", d.ApprovedAt);
  r.Field("last_seen", d.LastSeen);
  r.Field("client_version", d.ClientVersion);
  r.Field("client_name", d.ClientName);
  r.Field("client_outdated", d.ClientOutdated);
  r.Field("identity_cert", d.IdentityCert);
  r.Field("identity_cert_verified", d.IdentityCertVerified);
}

namespace {

bool ValidFallbackReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 32) return false;
  for (char c : reason) {
    // One bad byte rejects the whole reason; nothing is trimmed or lowered. "no_tpm" passes, "No
    // TPM" does not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

KeyClaim NormalizeKeyClaim(std::string_view key_source, std::string_view fallback_reason) {
  // A hardware-backed key has no fallback to explain, so a reason sent along with it is dropped.
  if (key_source == kKeySourceTPM || key_source == kKeySourceSecureEnclave) return {std::string(key_source), ""};
  if (key_source == kKeySourceSoftware) {
    // A malformed reason costs only the reason; the "software" claim itself is kept.
    return {std::string(key_source), ValidFallbackReason(fallback_reason) ? std::string(fallback_reason) : ""};
  }
  return {};
}

bool EnrolledDevice::KeyClaimConflicts(std::string_view key_source, std::string_view fallback_reason) const {
  if (KeySource.empty() || key_source.empty()) return false;
  // An exact comparison, so the form of the claim matters: if "software" was recorded with its
  // reason normalized away to "", the same claim with the raw reason "No TPM" conflicts.
  return !(key_source == KeySource && fallback_reason == FallbackReason);
}

Time EnrolledDevice::EnrollExpiresAt() const { return EnrolledAt.Add(kEnrollWindow); }

// After is strict: a device enrolled at 10:00 is still in time at exactly 10:30 and expired from
// the next instant.
bool EnrolledDevice::EnrollExpired(Time now) const { return !Approved && now.After(EnrollExpiresAt()); }

}  // namespace kovrin::core::device
