// The guard every road to a first root signer takes (a CA's root
// certificates, the root-enrolment token): while it is held, no other
// promotion of this process, and with Redis of no other gateway on the same
// server, can run, so a check that no root exists followed by a promotion
// cannot be split by another promotion.
#pragma once

#include <memory>

#include "base/error.h"

namespace kovrin::port {

// Thread-safe.
class RootGuard {
 public:
  // Released when destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~RootGuard() = default;
  // Blocks until the guard is this caller's, for a bounded time. Holders must
  // check again, under the hold, that no root exists (in the shared database
  // when gateways share one). An error means the guard could not be taken:
  // the caller must not promote.
  [[nodiscard]] virtual Result<std::unique_ptr<Hold>> Acquire() = 0;
};

}  // namespace kovrin::port
