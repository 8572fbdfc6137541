// The change feed: a long poll that answers when a record kind the caller
// watches moves.
#include "adapter/httpapi/native/api.h"

namespace kovrin::adapter::httpapi::native {

Response API::Changes(Request& req) { return NotImplemented(req); }

}  // namespace kovrin::adapter::httpapi::native
