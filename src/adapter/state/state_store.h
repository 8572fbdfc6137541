// The two approval state stores behind port::StateStore: the in-memory one of
// a single gateway, and the Redis one shared by every gateway on a server.
#pragma once

#include <memory>
#include <string>

#include "logging/logging.h"
#include "port/state_store.h"
#include "redis/client.h"

namespace kovrin::adapter::state {

using port::ErrRequestNotFound;

// Four empty maps under one writer-preferring reader-writer lock (base::RWMutex).
// Requests are kept as snapshots; UpdateRequest copies the stored one, runs
// the change on the copy and installs it, all under the write lock, so the
// change runs exactly once.
std::unique_ptr<port::StateStore> NewMemStore();

// The store on a shared Redis server. Keys, all beginning with `prefix`
// ("kovrin" when empty), none with an expiry:
//   <prefix>:req:<id>    string  the request's JSON
//   <prefix>:reqids      set     ids of the stored requests
//   <prefix>:eph:<id>    string  the ephemeral key, raw bytes
//   <prefix>:cert:<id>   string  the certificate, raw bytes
//   <prefix>:pickedup    set     ids whose certificate has been fetched
// Every read decodes a fresh snapshot. UpdateRequest is optimistic: WATCH,
// read, change the decoded copy, MULTI/SET/EXEC, again right away when
// another writer won, at most 50 times. Records that no
// longer decode are reported as absent and logged as "statestore_error"
// (component "statestore"). The client must outlive the store.
std::unique_ptr<port::StateStore> NewRedisStore(std::shared_ptr<redis::Client> client, std::string prefix,
                                                logging::Logger logger = logging::Default());

}  // namespace kovrin::adapter::state
