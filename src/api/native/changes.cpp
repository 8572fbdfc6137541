// The change feed: a long poll that answers when a record kind the caller
// watches moves. The caller is any known key id, approved or not; the poll
// itself is unsigned and reveals only revision counts.
#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "api/common/change_feed.h"

namespace kovrin::api::native {

Response API::Changes(Request& req) {
  if (deps_.changes == nullptr) return ErrorJSON(503, "changes tracker not available");
  const std::string key_id = req.Header("X-Device-Key-ID");
  if (key_id.empty()) return ErrorJSON(401, "X-Device-Key-ID header required", "unauthorized");
  const bool known = (deps_.signers != nullptr && deps_.signers->Get(key_id) != nullptr) ||
                     (deps_.devices != nullptr && deps_.devices->Get(key_id) != nullptr);
  if (!known) return ErrorJSON(401, "unknown device key", "unauthorized");
  return api::common::ServeChangeFeed(*deps_.changes, deps_.holds != nullptr ? *deps_.holds : ProcessHolds(), req,
                                {.slot_key = key_id,
                                 .slot_refusal = "too many held requests for this device",
                                 .hold = deps_.change_hold});
}

}  // namespace kovrin::api::native
