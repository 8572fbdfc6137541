// The replay guard of signed requests: a (key id, nonce) pair is accepted
// once within its window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "port/web_sessions.h"

namespace kovrin::redis {
class Client;
}

namespace kovrin::adapter::httpapi::native {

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

// Nonces in the browser-session store of this gateway, under
// "native:<key id>:<nonce>". Without a store every use is a replay. Never
// blocks (the store is memory under one mutex).
std::unique_ptr<NonceGuard> NewSessionNonceGuard(port::WebSessions* sessions);

// Nonces on Redis, shared by every gateway of a cluster: one SET NX with
// expiry on "<prefix>:nonce:" + hex SHA-256 of the key id, a NUL byte and the
// nonce (header values hold no NUL, so no two pairs share a key). A Redis
// failure is an error, never a pass. Redis keeps no nonce across a restart:
// once the client has found the server without its memory
// (`redis::Client::MemoryLostAt`), every request signed before that moment
// is a replay for the next `window`, the pair's own use being unknown;
// requests signed later pass as before. `client` must outlive the guard.
std::unique_ptr<NonceGuard> NewRedisNonceGuard(redis::Client& client, std::string prefix = "kovrin");

}  // namespace kovrin::adapter::httpapi::native
