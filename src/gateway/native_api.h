// The client and phone API as the assembly builds it: the API itself and
// what it is built on that no other component uses.
#pragma once

#include <memory>

#include "adapter/httpapi/native/api.h"
#include "adapter/repo/client_policy_store.h"
#include "port/client_policy_console.h"

namespace kovrin::gateway {

struct NativeAPIParts {
  std::unique_ptr<adapter::httpapi::native::ManagerFreezeState> freeze;
  // Both none when minimum client versions are switched off.
  std::unique_ptr<adapter::repo::ClientPolicyStore> policy_store;
  std::unique_ptr<port::ClientPolicyConsole> policy_console;
  // On Redis when the gateway has it; otherwise the API keeps nonces in the
  // browser-session store.
  std::unique_ptr<adapter::httpapi::native::NonceGuard> nonces;
  std::unique_ptr<adapter::httpapi::native::API> api;
};

}  // namespace kovrin::gateway
