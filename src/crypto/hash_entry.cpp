/*
 * Serialises a ledger entry into one buffer and hashes it. The order, widths and length prefixes
 * decide the hash, so changing one breaks the match with hashes already computed.
 */
#include "crypto/hash_entry.h"

#include <string>

namespace kovrin::crypto {
namespace {

void PutUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<uint8_t>(v >> shift));
}

// The length prefix keeps neighbours apart: "ab" then "c" and "a" then "bc" would otherwise give
// the same bytes.
void PutField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<uint8_t>(n >> shift));
  out.append(field);
}

}  // namespace

base::Sha256Digest HashEntry(int64_t sequence, std::string_view action, std::string_view resource_type,
                             std::string_view resource_id, ByteView payload, std::string_view actor_key_id,
                             ByteView prev_hash, base::Time ca_timestamp) {
  std::string buf;
  // Two 8-byte integers and five 4-byte lengths surround the variable parts, so the buffer is
  // allocated once.
  buf.reserve(8 + 5 * 4 + action.size() + resource_type.size() + resource_id.size() + payload.size() +
              actor_key_id.size() + prev_hash.size() + 8);
  PutUint64(buf, static_cast<uint64_t>(sequence));
  PutField(buf, action);
  PutField(buf, resource_type);
  PutField(buf, resource_id);
  PutField(buf, base::AsText(payload));
  PutField(buf, actor_key_id);
  // This needs no length: it is whatever lies between the last field and the final 8 bytes.
  buf.append(base::AsText(prev_hash));
  PutUint64(buf, static_cast<uint64_t>(ca_timestamp.Unix()));
  return base::Sha256(buf);
}

}  // namespace kovrin::crypto
