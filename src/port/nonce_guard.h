// The replay guard of signed requests: a (key id, nonce) pair is accepted
// once within its window.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::port {

// Safe to share between threads. The check and the registration are one
// step: of concurrent uses of one pair exactly one is first.
class NonceGuard {
 public:
  virtual ~NonceGuard() = default;
  // True on the first use of the pair within `window` (the pair is then held
  // for `window`); false for a replay, and for a request signed (`signed_at`,
  // Unix seconds) at a time whose uses the guard may have forgotten. An error
  // when the guard cannot tell, which callers must treat as a refusal.
  [[nodiscard]] virtual Result<bool> Use(std::string_view key_id, std::string_view nonce, int64_t signed_at,
                                         Duration window) = 0;
  // Whether Use may wait for something outside this process's memory.
  virtual bool MayBlock() const { return true; }
};

// The guard without a memory: nothing tells a first use from a replay, so
// every use is refused. What a signed request meets where no guard is given
// (tests).
class NoNonceGuard final : public NonceGuard {
 public:
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override { return false; }
  bool MayBlock() const override { return false; }
};

}  // namespace kovrin::port
