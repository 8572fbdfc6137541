/*
 * Works out the record that results when a signer registers, maps records to and from JSON, and
 * computes when an enrollment lapses. Registered stores nothing itself: it returns the record to
 * keep, or nullopt when the registration conflicts with the stored one. It sets RegisteredAt only
 * for a new signer, and the enrollment deadline counts from that time, so registering again does
 * not extend the window.
 */
#include "core/signer/signer.h"

#include <algorithm>

#include "crypto/ec_point.h"

namespace kovrin::core::signer {

std::optional<SignerRecord> Registered(const SignerRecord* stored, SignerRecord presented, Time now) {
  if (stored == nullptr) {
    // A new record starts unapproved whatever the presented one says, with both times taken from
    // `now`.
    presented.RegisteredAt = now;
    presented.LastSeen = now;
    presented.Approved = false;
    if (presented.Role.empty()) presented.Role = "user";
    return presented;
  }
  // A stored signer keeps its key: other key bytes under the same record are refused, not swapped
  // in. Key types conflict only when both are given, so a record without one can still be
  // completed below.
  if (!std::ranges::equal(stored->PublicKey, presented.PublicKey)) return std::nullopt;
  if (!stored->KeyType.empty() && !presented.KeyType.empty() && stored->KeyType != presented.KeyType) {
    return std::nullopt;
  }
  // Starting from the stored copy preserves approval, role, certificates and push settings.
  // Platform, model and OS version are overwritten even by empty values, while a name is taken
  // only if none is stored.
  SignerRecord out = *stored;
  if (out.KeyType.empty()) out.KeyType = std::move(presented.KeyType);
  out.Platform = std::move(presented.Platform);
  out.Model = std::move(presented.Model);
  out.OSVersion = std::move(presented.OSVersion);
  if (out.Name.empty() && !presented.Name.empty()) out.Name = std::move(presented.Name);
  out.LastSeen = now;
  return out;
}

void WriteJSON(json::Writer& w, const SignerRecord& s) {
  w.BeginObject();
  w.Field("signer_id", s.SignerID);
  w.Field("name", s.Name);
  w.Field("public_key", s.PublicKey);
  w.Field("key_type", s.KeyType);
  w.Field("platform", s.Platform);
  w.FieldOmitEmpty("model", s.Model);
  w.FieldOmitEmpty("os_version", s.OSVersion);
  w.Field("role", s.Role);
  w.FieldOmitEmpty("server_group", s.ServerGroup);
  w.Field("registered_at", s.RegisteredAt);
  w.Field("approved", s.Approved);
  w.FieldOmitEmpty("approved_at", s.ApprovedAt);
  w.FieldOmitEmpty("approved_by", s.ApprovedBy);
  w.Field("last_seen", s.LastSeen);
  w.FieldOmitEmpty("identity_cert", s.IdentityCert);
  w.Field("identity_cert_verified", s.IdentityCertVerified);
  w.FieldOmitEmpty("pending_identity_cert", s.PendingIdentityCert);
  w.FieldOmitEmpty("pending_identity_cert_at", s.PendingIdentityCertAt);
  w.FieldOmitEmpty("push_token", s.PushToken);
  w.FieldOmitEmpty("push_sandbox", s.PushSandbox);
  w.FieldOmitEmpty("push_pubkey", s.PushPubKey);
  w.FieldOmitEmpty("request_key", s.RequestKey);
  w.EndObject();
}

// Keys must stay in step with WriteJSON, which leaves out some empty fields, so a record written
// there may lack them here.
void ReadJSON(json::ObjectReader& r, SignerRecord& s) {
  r.Field("signer_id", s.SignerID);
  r.Field("name", s.Name);
  r.Field("public_key", s.PublicKey);
  r.Field("key_type", s.KeyType);
  r.Field("platform", s.Platform);
  r.Field("model", s.Model);
  r.Field("os_version", s.OSVersion);
  r.Field("role", s.Role);
  r.Field("server_group", s.ServerGroup);
  r.Field("registered_at", s.RegisteredAt);
  r.Field("approved", s.Approved);
  r.Field("approved_at", s.ApprovedAt);
  r.Field("approved_by", s.ApprovedBy);
  r.Field("last_seen", s.LastSeen);
  r.Field("identity_cert", s.IdentityCert);
  r.Field("identity_cert_verified", s.IdentityCertVerified);
  r.Field("pending_identity_cert", s.PendingIdentityCert);
  r.Field("pending_identity_cert_at", s.PendingIdentityCertAt);
  r.Field("push_token", s.PushToken);
  r.Field("push_sandbox", s.PushSandbox);
  r.Field("push_pubkey", s.PushPubKey);
  r.Field("request_key", s.RequestKey);
}

// A zero or negative ttl selects kDefaultEnrollTTL, so it cannot make an enrollment expire at
// once.
Time SignerRecord::EnrollExpiresAt(Duration ttl) const {
  return RegisteredAt.Add(ttl > Duration() ? ttl : kDefaultEnrollTTL);
}

// An approved signer never expires here. The comparison is strict, so an unapproved one is still
// valid at the exact deadline.
bool SignerRecord::EnrollExpired(Time now, Duration ttl) const { return !Approved && now.After(EnrollExpiresAt(ttl)); }

bool ValidatePushPubKey(ByteView key) { return crypto::IsP256Point(key); }

}  // namespace kovrin::core::signer
