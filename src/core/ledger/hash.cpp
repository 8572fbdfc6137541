/*
 * Serializes an entry's chained fields into one buffer and takes its SHA-256. LinkEntry gives a
 * new entry its place and hash, and EntryHashMatches recomputes that hash to check a stored one.
 * Both go through HashEntry, so a change to its byte layout makes existing entries stop matching.
 */
#include "core/ledger/hash.h"
#include "crypto/digest.h"

#include <string>
#include <utility>

namespace kovrin::core::ledger {
namespace {

void PutUint64(std::string& out, uint64_t v) {
  // Most significant byte first: 258 becomes six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<uint8_t>(v >> shift));
}

void PutField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  // The length in front keeps field borders distinct: "ab" then "c" hashes differently from "a"
  // then "bc".
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<uint8_t>(n >> shift));
  out.append(field);
}

Hash HashWithPayload(const LedgerEntry& e, std::string_view payload) {
  return HashEntry(e.Sequence, e.Action, e.ResourceType, e.ResourceID, base::AsBytes(payload), e.ActorKeyID, e.PrevHash,
                   e.CATimestamp);
}

}  // namespace

Hash HashEntry(int64_t sequence, std::string_view action, std::string_view resource_type, std::string_view resource_id,
               ByteView payload, std::string_view actor_key_id, ByteView prev_hash, Time ca_timestamp) {
  std::string buf;
  // The 8s are the sequence and the time, 5 * 4 the length prefixes of the five fields. This only
  // sizes the buffer and does not affect the hash.
  buf.reserve(8 + 5 * 4 + action.size() + resource_type.size() + resource_id.size() + payload.size() +
              actor_key_id.size() + prev_hash.size() + 8);
  PutUint64(buf, static_cast<uint64_t>(sequence));
  PutField(buf, action);
  PutField(buf, resource_type);
  PutField(buf, resource_id);
  PutField(buf, base::AsText(payload));
  PutField(buf, actor_key_id);
  buf.append(base::AsText(prev_hash));
  PutUint64(buf, static_cast<uint64_t>(ca_timestamp.Unix()));
  return crypto::Sha256(buf);
}

// The result views the argument or a literal, so it is valid only while the caller's payload
// lives.
std::string_view HashedPayload(std::string_view payload) { return payload.empty() ? "null" : payload; }

Hash EntryHash(const LedgerEntry& e) { return HashWithPayload(e, HashedPayload(e.Payload)); }

bool EntryHashMatches(const LedgerEntry& e) {
  if (EntryHash(e) == e.EntryHash) return true;
  // The second form is tried for empty payloads only; a payload with content has exactly one valid
  // hash.
  return e.Payload.empty() && HashWithPayload(e, "") == e.EntryHash;
}

LedgerEntry NewEntry(const NewEntryParams& p, std::string entry_id) {
  LedgerEntry e;
  e.EntryID = std::move(entry_id);
  e.Action = p.Action;
  e.ResourceType = p.ResourceType;
  e.ResourceID = p.ResourceID;
  e.Payload = p.Payload;
  e.ActorKeyID = p.ActorKeyID;
  e.ActorRole = p.ActorRole;
  e.Signatures = p.Signatures;
  return e;
}

void LinkEntry(LedgerEntry& e, int64_t head_sequence, const Hash& head_hash, Time at) {
  e.Sequence = head_sequence + 1;
  e.PrevHash = head_hash;
  e.CATimestamp = at;
  e.CreatedAt = at;
  // Must come last, since the hash covers the sequence, previous hash and time set above.
  e.EntryHash = EntryHash(e);
}

}  // namespace kovrin::core::ledger
