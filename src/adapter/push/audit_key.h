// The gateway's audit key: a P-256 key in a PEM file to which the archive
// copy of every push is sealed. Only its holder reads the archive.
#pragma once

#include <optional>
#include <string>

#include "adapter/push/audit_record.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/keys.h"

namespace kovrin::adapter::push {

// Immutable after loading; safe to use from many threads.
class AuditKey {
 public:
  // The key for a P-256 private key. Error: "push: audit key is not a P-256
  // private key".
  static Result<AuditKey> FromPrivateKey(crypto::Key key);

  // Sets V to 1 and seals the record's JSON to this key's public half.
  // Errors: those of SealForDevice.
  Result<Bytes> Seal(AuditRecord record) const;

  // Opens a sealed record. Errors: "push: sealed audit record is too short"
  // (80 bytes or fewer), "push: audit record ephemeral key: <cause>",
  // "push: audit record ecdh: <cause>", "push: audit record does not open
  // with this key: <cause>", or the JSON decoding error unchanged.
  Result<AuditRecord> Open(ByteView sealed) const;

  // The 65-byte uncompressed public point.
  const Bytes& PublicKey() const { return public_; }

 private:
  AuditKey(crypto::Key priv, Bytes pub) : priv_(std::move(priv)), public_(std::move(pub)) {}

  crypto::Key priv_;
  Bytes public_;
};

// Loads the key from one PEM block holding a PKCS#8 P-256 private key; a
// missing file is created with a new key (the file 0600 holding one
// "PRIVATE KEY" block, its directory 0750). Errors: "push: read audit key:
// <cause>", "push: audit key is not PEM", "push: parse audit key: <cause>",
// "push: audit key is not a P-256 private key", "push: audit key is not on a
// curve usable for ECDH: <cause>", "push: generate audit key: <cause>",
// "push: marshal audit key: <cause>", "push: audit key directory: <cause>",
// "push: write audit key: <cause>".
Result<AuditKey> LoadOrCreateAuditKey(const std::string& path);

// Loads the key as LoadOrCreateAuditKey does but never creates one: nullopt
// when the file does not exist (a new key would open nothing sealed before).
Result<std::optional<AuditKey>> LoadAuditKey(const std::string& path);

}  // namespace kovrin::adapter::push
