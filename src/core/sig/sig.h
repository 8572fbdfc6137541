// The texts that phones and workstation clients sign, built byte for byte,
// and the check of a peer's signature over them.
//
// Texts are UTF-8 joined without spaces or line ends; integers in decimal;
// Base64 in the standard alphabet with "=" padding. Every function is pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/websession/records.h"
#include "crypto/keys.h"
#include "json/reader.h"

namespace kovrin::core::sig {

inline constexpr std::string_view kKeyTypeEd25519 = "ed25519";
inline constexpr std::string_view kKeyTypeP256 = "p256";

// "nativereq|<key id>|<method>|<path>|<Base64 SHA-256 of body>|<unix>|<nonce>":
// signed over every client and phone API request that names a key id. `path`
// is the decoded path without the query; the body hash covers its exact bytes.
std::string NativeRequest(std::string_view key_id, std::string_view method, std::string_view path, ByteView body,
                          int64_t unix_seconds, std::string_view nonce);

// "requestkey|<signer id>|<Base64 of the request key>|<unix>": a signer's
// registration of an extra P-256 key for signing requests.
std::string RequestKeyBinding(std::string_view signer_id, ByteView request_key, int64_t unix_seconds);

// "webaction|<ActionID>|<SessionID>|<Action>|<ResourceType>|<ResourceID>|
// <ParamsHash>|<Nonce>|<unix>": a phone's approval of a pending admin action.
// Fields are not escaped; empty ones stay empty parts.
std::string WebAction(int64_t unix_seconds, const websession::PendingAction& action);

// The ParamsHash of a pending action: lower-case hex SHA-256 of its
// parameters written again by the gateway's JSON writer in canonical form
// (members sorted, HTML-safe escaping, no white space, every number through
// a double in its shortest form, so 3600 is "3600"; no parameters are "{}").
std::string ParamsHash(const std::map<std::string, json::Value>& params);

// Approval text version 1: "<request id>|<decision>|<timestamp>", the
// timestamp in RFC 3339 at whole seconds (fraction cut off) in the offset the
// phone sent, "Z" for offset zero.
Bytes Approval(std::string_view request_id, std::string_view decision, Time timestamp);

// Approval text version 2: "v2" followed, for each field, by "|", its length
// in bytes, ":" and its bytes, so no field can bleed into another. The
// timestamp is converted to UTC and cut to the whole second; `fingerprint` is
// the hex SHA-256 of the request's 32-byte ephemeral key; `validity_seconds`
// is the certificate lifetime the gateway will ask the CA for.
Bytes ApprovalV2(std::string_view request_id, std::string_view decision, Time timestamp, std::string_view target_user,
                 std::string_view target_host, std::string_view approver_key_id, int64_t step,
                 std::string_view fingerprint, int64_t validity_seconds);

// A peer's public key, parsed once, ready to check many signatures.
class PublicKey {
 public:
  // `key_type` is compared exactly: "ed25519" takes the 32 raw key bytes;
  // "p256" a DER SubjectPublicKeyInfo of a P-256 key or the 65-byte
  // uncompressed point 0x04 || X || Y (compressed points, other curves and
  // trailing bytes are refused). Errors: "invalid ed25519 key", "not ECDSA
  // key", "invalid p256 key", "unsupported key type: <type>".
  static Result<PublicKey> Parse(std::string_view key_type, ByteView public_key);

  // Ed25519: the plain signature (64 bytes) over `message`. P-256: a DER
  // ECDSA signature over the SHA-256 of `message`; any other form is false.
  bool Verify(ByteView message, ByteView signature) const;

 private:
  explicit PublicKey(crypto::Ed25519Verifier ed25519) : ed25519_(std::move(ed25519)) {}
  explicit PublicKey(crypto::Key p256) : p256_(std::move(p256)) {}
  std::optional<crypto::Ed25519Verifier> ed25519_;  // set for an Ed25519 key
  crypto::Key p256_;                               // else the P-256 key
};

// Parses the key and checks the signature in one go. An error means the key
// itself is unusable; a signature that does not match gives false. Callers
// treat either as a failed check.
Result<bool> Verify(std::string_view key_type, ByteView public_key, ByteView message, ByteView signature);

}  // namespace kovrin::core::sig
