// Elliptic-curve points received as bytes, checked without building a key.
#pragma once

#include "base/bytes.h"

namespace kovrin::crypto {

// True only for the 65-byte uncompressed form 0x04 || X || Y of a point on
// P-256 (coordinates below the field prime). Compressed and hybrid forms are
// refused. `P256PublicKey` of keys.h accepts the same points and builds the
// key besides.
bool IsP256Point(ByteView uncompressed);

}  // namespace kovrin::crypto
