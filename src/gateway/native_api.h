// The client and phone API as the assembly builds it: the API itself and
// what it is built on that no other component uses.
#pragma once

#include <memory>

#include "adapter/httpapi/native/api.h"

namespace kovrin::gateway {

struct NativeAPIParts {
  std::unique_ptr<adapter::httpapi::native::ManagerFreezeState> freeze;
  // On Redis when the gateway has it; otherwise the API keeps nonces in the
  // browser-session store.
  std::unique_ptr<adapter::httpapi::native::NonceGuard> nonces;
  std::unique_ptr<adapter::httpapi::native::API> api;
};

}  // namespace kovrin::gateway
