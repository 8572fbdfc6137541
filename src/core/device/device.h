// Enrolled workstation clients: the record the registry keeps for each, the
// claim of where its key lives, and its enrolment window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::device {

// How long an enrolling device waits for approval.
inline constexpr Duration kEnrollWindow = Duration::Minutes(30);

inline constexpr std::string_view kKeySourceTPM = "tpm";
inline constexpr std::string_view kKeySourceSecureEnclave = "secure_enclave";
inline constexpr std::string_view kKeySourceSoftware = "software";

struct EnrolledDevice {
  std::string DeviceID;  // the id the client enrolled with, bound to its key
  std::string Name;
  std::string Hostname;
  std::string OSType;
  std::string OSVersion;
  Bytes PublicKey;
  std::string KeyType;  // "ed25519" or "p256"
  std::string KeySource;  // "tpm", "secure_enclave", "software" or ""
  std::string FallbackReason;  // why a software key was used; only with "software"
  std::string EnrolledBy;  // signer id of the approver
  std::string OwnerSignerID;
  Time EnrolledAt;  // start of the enrolment window
  bool Approved = false;
  std::optional<Time> ApprovedAt;
  Time LastSeen;
  std::string ClientVersion;  // as last reported; "unreported" when the client sent none
  std::string ClientName;
  bool ClientOutdated = false;  // set for views by MarkOutdatedClients
  Bytes IdentityCert;  // sent to the CA with each signing request
  bool IdentityCertVerified = false;
  // Never written to JSON: kept only in memory and in the database.
  std::string VerificationCode;
  int VerifyAttempts = 0;

  // Whether a claimed key source and reason contradict the recorded ones:
  // false when nothing is recorded or nothing is claimed, else true unless
  // both equal the record.
  bool KeyClaimConflicts(std::string_view key_source, std::string_view fallback_reason) const;

  // EnrolledAt plus 30 minutes.
  Time EnrollExpiresAt() const;
  // False once approved; else whether `now` is after EnrollExpiresAt().
  bool EnrollExpired(Time now) const;

  bool operator==(const EnrolledDevice&) const = default;
};

// JSON form for APIs and stores; VerificationCode and VerifyAttempts are left out.
void WriteJSON(json::Writer& w, const EnrolledDevice& d);
void ReadJSON(json::ObjectReader& r, EnrolledDevice& d);

struct KeyClaim {
  std::string KeySource;
  std::string FallbackReason;
  bool operator==(const KeyClaim&) const = default;
};

// "tpm" and "secure_enclave" stand alone; "software" keeps a reason of 1 to
// 32 bytes of a-z, 0-9 and "_" (else no reason); any other source gives an
// empty claim. Case-sensitive.
KeyClaim NormalizeKeyClaim(std::string_view key_source, std::string_view fallback_reason);

}  // namespace kovrin::core::device
