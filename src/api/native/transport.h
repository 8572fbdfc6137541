// The transport's names (messages, router, JSON answers) as every file of the
// client and phone API uses them.
#pragma once

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "api/common/body.h"
#include "api/common/request.h"

namespace kovrin::api::native {
using namespace adapter::httpapi;  // NOLINT(google-build-using-namespace): the API's own transport
using api::common::DecodeBody;
using api::common::DecodeBodyLenient;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;
}  // namespace kovrin::api::native
