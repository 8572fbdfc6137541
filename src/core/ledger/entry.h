// The records of the hash-chained ledger, shared by the ledger itself, its
// port and the readers of entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/digest.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::ledger {

using Hash = crypto::Sha256Digest;

// One signature kept with an entry.
struct Signature {
  std::string CertFingerprint;  // the signer id or device key id that signed
  std::string Role;  // that signer's role at the time
  Bytes Sig;  // the signature as received
  Time SignedAt;  // when it was signed or received
  bool operator==(const Signature&) const = default;
};
void WriteJSON(json::Writer& w, const Signature& s);
void ReadJSON(json::ObjectReader& r, Signature& s);

// What a writer supplies to Append.
struct NewEntryParams {
  std::string Action;  // an upper-case word: "CREATE", "UPDATE", "DELETE", ...
  std::string ResourceType;  // a lower-case word: "session", "approval", "rule", ...
  std::string ResourceID;
  std::string Payload;  // one complete JSON document, or empty when absent
  std::string ActorKeyID;  // who acted
  std::string ActorRole;
  std::vector<Signature> Signatures;
};

// A stored entry.
struct LedgerEntry {
  std::string EntryID;  // random UUID
  int64_t Sequence = 0;  // 1 for the first entry, then one more each time
  Hash PrevHash{};  // EntryHash of the entry before; zeros for sequence 1
  Hash EntryHash{};  // see EntryHash (core/ledger/hash.h)
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Payload;  // raw JSON as stored; empty when absent
  std::string ActorKeyID;
  std::string ActorRole;
  std::vector<Signature> Signatures;
  Time CATimestamp;  // the gateway's clock at the append, UTC, nanoseconds
  Bytes CASig;  // never filled by the gateway
  Time CreatedAt;  // the same instant as CATimestamp
  bool operator==(const LedgerEntry&) const = default;
};
// Members entry_id, sequence, prev_hash, entry_hash, action, resource_type,
// resource_id, payload (the raw JSON, left out when empty), actor_key_id,
// actor_role, signatures, ca_timestamp, ca_sig (left out when empty),
// created_at. A stored payload that is not JSON is written as a string.
// Plain mode only.
void WriteJSON(json::Writer& w, const LedgerEntry& e);

// A break in the hash chain: the sequence where it was found and what was
// wrong. Its error text is "ledger validation failed at sequence N: message".
class ValidationError final : public ErrorDetail {
 public:
  ValidationError(int64_t sequence, std::string message) : Sequence(sequence), Message(std::move(message)) {}
  int64_t Sequence;
  std::string Message;
};
Error NewValidationError(int64_t sequence, std::string message);

}  // namespace kovrin::core::ledger
