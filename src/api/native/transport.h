// The transport's names (messages, router, JSON answers) as every file of the
// client and phone API uses them.
#pragma once

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"

namespace kovrin::api::native {
using namespace adapter::httpapi;  // NOLINT(google-build-using-namespace): the API's own transport
}  // namespace kovrin::api::native
