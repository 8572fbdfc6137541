// The hash that chains ledger entries: the one definition of what an entry's
// hash covers, used by the writer, the validation and the test fakes alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/time.h"
#include "core/ledger/entry.h"

namespace kovrin::core::ledger {

// SHA-256 over: the sequence (8 bytes, unsigned big-endian); the action, the
// resource type, the resource id, the payload and the actor key id, each as a
// field (4-byte unsigned big-endian length, then the bytes); the previous hash
// (raw bytes); the Unix seconds of `ca_timestamp` (8 bytes, big-endian two's
// complement). The payload is hashed exactly as given.
Hash HashEntry(int64_t sequence, std::string_view action, std::string_view resource_type, std::string_view resource_id,
               ByteView payload, std::string_view actor_key_id, ByteView prev_hash, Time ca_timestamp);

// The payload as the chain hashes it: an absent (empty) payload counts as the
// JSON text null, so "no payload" and "payload null" are one entry.
std::string_view HashedPayload(std::string_view payload);

// The hash of `e` from its chained fields (Sequence, Action, ResourceType,
// ResourceID, Payload under the null rule, ActorKeyID, PrevHash and the whole
// seconds of CATimestamp); the other fields are not covered.
Hash EntryHash(const LedgerEntry& e);

// The entry a writer appends from `p`: the supplied fields copied, under
// `entry_id`, not yet linked.
LedgerEntry NewEntry(const NewEntryParams& p, std::string entry_id);

// Links `e` after the head (sequence and hash; 0 and zeros on an empty
// ledger): the next sequence, the previous hash, both times set to `at` and
// the entry's own hash.
void LinkEntry(LedgerEntry& e, int64_t head_sequence, const Hash& head_hash, Time at);

// Whether e.EntryHash is the hash of `e`. An entry with an empty payload also
// matches when its hash was taken over the empty text, as older writers did.
bool EntryHashMatches(const LedgerEntry& e);

}  // namespace kovrin::core::ledger
