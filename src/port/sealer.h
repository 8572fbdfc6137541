// Sealing of small values stored at rest (notification channel
// configurations): whatever is sealed opens only with the same key.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace kovrin::port {

// Implementations are immutable once built and safe to share between threads.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // The plain bytes of a value made by Seal. Fails when the value was sealed
  // under another key, was altered, or is not in the sealer's format.
  [[nodiscard]] virtual Result<Bytes> Open(ByteView sealed) const = 0;
  // A sealed copy of `plain`; sealing the same bytes twice gives different
  // values. Fails only when the random source fails.
  [[nodiscard]] virtual Result<Bytes> Seal(ByteView plain) const = 0;
};

}  // namespace kovrin::port
