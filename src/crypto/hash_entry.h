// The hash that chains ledger entries.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/time.h"

namespace kovrin::crypto {

// SHA-256 over: the sequence (8 bytes, unsigned big-endian); the action, the
// resource type, the resource id, the payload and the actor key id, each as a
// field (4-byte unsigned big-endian length, then the bytes); the previous hash
// (raw bytes); the Unix seconds of `ca_timestamp` (8 bytes, big-endian two's
// complement). The payload is hashed exactly as given: callers pass the text
// null for an absent payload.
base::Sha256Digest HashEntry(int64_t sequence, std::string_view action, std::string_view resource_type,
                             std::string_view resource_id, ByteView payload, std::string_view actor_key_id,
                             ByteView prev_hash, base::Time ca_timestamp);

}  // namespace kovrin::crypto
