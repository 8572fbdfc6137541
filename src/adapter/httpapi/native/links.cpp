// The channel list and test, the relay archive, the relay operator console,
// the relay's key-possession challenge and the open-in-app page.
#include <optional>
#include <string>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/native/api.h"

namespace kovrin::adapter::httpapi::native {

// Two gates settle whether a caller may go on, and the handlers below them return what
// NotImplemented makes of the request. A gate gives std::nullopt to let the request pass and a
// finished error response otherwise, so whoever calls one must return that response when it is
// set. Both demand a signer whose role is exactly "root".
std::optional<Response> API::NotifyAllowed(const Request& req) const {
  if (deps_.notify_console == nullptr) return ErrorJSON(501, "notification channels are not available on this gateway");
  const port::SignerPtr caller = Actor(req);
  // The null test comes first because Role is read through the pointer; a request without a signer
  // gets the same 403 as a wrong role.
  if (caller == nullptr || caller->Role != "root") return ErrorJSON(403, "only root can manage notification channels");
  return std::nullopt;
}

std::optional<Response> API::RelayConsoleAllowed(const Request& req) const {
  const port::SignerPtr caller = Actor(req);
  if (caller == nullptr || caller->Role != "root") {
    return ErrorJSON(403, "only root can approve relay customers (it decides whose gateway may make phones ring)");
  }
  // Tested after the role, unlike in NotifyAllowed: a caller who is not root gets 403 whether or
  // not a console is set.
  if (deps_.relay_console == nullptr) {
    JSONObject o;
    o.Set("error", "this gateway does not operate a push relay");
    o.Set("hint", "only the gateway holding the relay's operator token ([relay_admin] in its config) can answer this");
    return WriteJSON(404, o);
  }
  return std::nullopt;
}

Response API::NotifyChannels(Request& req) { return NotImplemented(req); }
Response API::NotifyTest(Request& req) { return NotImplemented(req); }
Response API::Archive(Request& req) { return NotImplemented(req); }
Response API::RelayCustomers(Request& req) { return NotImplemented(req); }
Response API::RelayDecide(Request& req) { return NotImplemented(req); }
Response API::RelayChallenge(Request& req) { return NotImplemented(req); }
Response API::OpenInApp(Request& req) { return NotImplemented(req); }

}  // namespace kovrin::adapter::httpapi::native
