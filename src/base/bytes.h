// Byte strings and their text encodings, SHA-256, and the cryptographic
// random source. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovrin::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(ByteView b);
void Base64Append(std::string& out, ByteView b);
// Base64 with the URL and file name alphabet ("-" and "_"), no padding, as
// JSON Web Tokens carry their parts.
std::string Base64URLEncode(ByteView b);
// Strict standard Base64 with padding; carriage returns and line feeds are
// skipped. Error: "illegal base64 data at input byte %d".
Result<Bytes> Base64Decode(std::string_view s);

// Lower-case hexadecimal.
std::string HexEncode(ByteView b);
// Either case accepted. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: %#U".
Result<Bytes> HexDecode(std::string_view s);

}  // namespace kovrin::base

namespace kovrin {
using base::Bytes;
using base::ByteView;
}  // namespace kovrin
