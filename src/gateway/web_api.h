// The browser console API and the action catalogue as the assembly builds
// them.
#pragma once

#include <memory>

#include "adapter/httpapi/web/api.h"
#include "webadmin/webadmin.h"

namespace kovrin::gateway {

struct WebAPIParts {
  // The one catalogue of signed admin actions of the process.
  std::unique_ptr<webadmin::Service> actions;
  std::unique_ptr<adapter::httpapi::web::API> api;
};

}  // namespace kovrin::gateway
