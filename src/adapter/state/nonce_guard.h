// The two replay guards of signed requests: one gateway's memory and a
// cluster's shared Redis.
#pragma once

#include <memory>
#include <string>

#include "port/nonce_guard.h"
#include "port/web_sessions.h"

namespace kovrin::redis {
class Client;
}

namespace kovrin::adapter::state {

// Nonces in the browser-session store of this gateway, under
// "native:<key id>:<nonce>". Without a store every use is a replay. Never
// blocks (the store is memory under one mutex).
std::unique_ptr<port::NonceGuard> NewSessionNonceGuard(port::WebSessions* sessions);

// Nonces on Redis, shared by every gateway of a cluster: one SET NX with
// expiry on "<prefix>:nonce:" + hex SHA-256 of the key id, a NUL byte and the
// nonce (header values hold no NUL, so no two pairs share a key). A Redis
// failure is an error, never a pass. Redis keeps no nonce across a restart:
// once the client has found the server without its memory
// (`redis::Client::MemoryLostAt`), every request signed before that moment
// is a replay for the next `window`, the pair's own use being unknown;
// requests signed later pass as before. `client` must outlive the guard.
std::unique_ptr<port::NonceGuard> NewRedisNonceGuard(redis::Client& client, std::string prefix = "kovrin");

}  // namespace kovrin::adapter::state
