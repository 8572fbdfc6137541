// Approvers' phones ("signers"): the record the registry keeps for each, its
// enrolment window, and the check of the P-256 keys a phone registers for
// sealed pushes and signed API requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::signer {

// Enrolment window of a pending signer when the setting is not positive.
inline constexpr Duration kDefaultEnrollTTL = Duration::Hours(24);

struct SignerRecord {
  std::string SignerID;  // the id the phone registered with, bound to its key
  std::string Name;  // display name
  Bytes PublicKey;  // the phone's signing key
  std::string KeyType;  // "ed25519" or "p256"
  std::string Platform;
  std::string Model;
  std::string OSVersion;
  std::string Role;  // "root", "super_admin", "admin" or "user"; "" reads as user
  std::string ServerGroup;  // the group an admin is scoped to; "" means not scoped
  Time RegisteredAt;  // start of the enrolment window
  bool Approved = false;
  std::optional<Time> ApprovedAt;
  std::string ApprovedBy;  // signer id of the approver
  Time LastSeen;
  Bytes IdentityCert;
  bool IdentityCertVerified = false;  // a CA service has validated IdentityCert
  Bytes PendingIdentityCert;  // a newer certificate waiting for validation
  std::optional<Time> PendingIdentityCertAt;
  std::string PushToken;
  bool PushSandbox = false;
  Bytes PushPubKey;  // uncompressed P-256 point for sealed push notices
  Bytes RequestKey;  // uncompressed P-256 point for signing API requests
  // Never written to JSON: kept only in memory and in the database.
  std::string VerificationCode;  // four digits the approver confirms
  int VerifyAttempts = 0;  // wrong code entries so far

  // RegisteredAt plus `ttl` (24 hours when `ttl` is not positive).
  Time EnrollExpiresAt(Duration ttl) const;
  // False once approved; else whether `now` is after EnrollExpiresAt(ttl).
  bool EnrollExpired(Time now, Duration ttl) const;

  bool operator==(const SignerRecord&) const = default;
};

// What a registration presenting `presented` makes of the record held under
// its id, `stored` (nullptr: a new id), at `now`. A new id: `presented` with
// RegisteredAt and LastSeen `now`, not approved, Role "user" when empty. A
// known id with the same key (equal bytes; key types equal or either empty):
// the stored record with KeyType filled when empty, Platform, Model and
// OSVersion overwritten, Name filled when empty, LastSeen `now`, everything
// else kept. Another key: nullopt.
std::optional<SignerRecord> Registered(const SignerRecord* stored, SignerRecord presented, Time now);

// JSON form for APIs and stores; VerificationCode and VerifyAttempts are left out.
void WriteJSON(json::Writer& w, const SignerRecord& s);
void ReadJSON(json::ObjectReader& r, SignerRecord& s);

// Exactly 65 bytes forming an uncompressed P-256 point on the curve (0x04,
// X, Y), as ECDH key parsing accepts it.
bool ValidatePushPubKey(ByteView key);

}  // namespace kovrin::core::signer
