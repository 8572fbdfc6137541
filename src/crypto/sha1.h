// SHA-1, only where a peer's protocol names something by it (a Redis script
// is called by the SHA-1 of its source); never for anything that must resist
// collisions. Kept apart from digest.h so that no module reaches it by
// accident.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kovrin::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
Sha1Digest Sha1(ByteView b);

}  // namespace kovrin::crypto
