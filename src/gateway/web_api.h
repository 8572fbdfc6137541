// The browser console API and the action catalogue as the assembly builds
// them.
#pragma once

#include <memory>

#include "api/console/api.h"
#include "port/client_policy.h"
#include "webadmin/webadmin.h"

namespace kovrin::gateway {

struct WebAPIParts {
  // The one catalogue of signed admin actions of the process.
  std::unique_ptr<webadmin::Service> actions;
  // What the console is handed where minimum client versions are off.
  port::NoClientPolicyConsole no_client_policy;
  std::unique_ptr<api::console::API> api;
};

}  // namespace kovrin::gateway
