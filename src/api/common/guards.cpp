#include "api/common/guards.h"

#include <string>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "core/access/signer_role.h"

namespace kovrin::api::common {

using adapter::httpapi::Handler;
using adapter::httpapi::Request;

Handler RouteGuards::Wrap(const Route& route, Handler h) const {
  // Built inside out, so the freeze gate ends up outermost.
  if (route.guards & kScope) h = ScopeToGroup(std::move(h));
  if (route.guards & kSigner) h = RequireSigner(std::move(h));
  if (route.guards & kFreeze) h = FreezeGate(std::move(h));
  return h;
}

Handler RouteGuards::FreezeGate(Handler next) const {
  return [this, next = std::move(next)](Request& req) {
    // One reading, before any authentication.
    const freeze::State state = freeze_.State();
    if (state != freeze::State::kNormal) {
      adapter::httpapi::JSONObject o;
      o.Set("error", std::string("system is frozen"));
      o.Set("code", std::string("system_frozen"));
      o.Set("state", std::string(freeze::String(state)));
      return adapter::httpapi::WriteJSON(503, o);
    }
    const std::string& id = req.Header(kKeyIDHeader);
    // Last seen in memory only, for any signer the header names.
    if (!id.empty() && signers_.Get(id)) signers_.UpdateLastSeen(id);
    return next(req);
  };
}

Handler RouteGuards::RequireSigner(Handler next) const {
  return [this, next = std::move(next)](Request& req) {
    if (!Actor(req, signers_)) return adapter::httpapi::ErrorJSON(401, "authentication required");
    return next(req);
  };
}

Handler RouteGuards::ScopeToGroup(Handler next) const {
  return [this, next = std::move(next)](Request& req) {
    const std::string& id = req.Header(kKeyIDHeader);
    if (!id.empty()) {
      if (auto s = signers_.Get(id); s && core::access::IsGroupAdmin(*s)) {
        // Whatever the caller sent is replaced: a scoped admin sees its own group only.
        req.headers.Set("X-Scope-Group", s->ServerGroup);
      }
    }
    return next(req);
  };
}

}  // namespace kovrin::api::common
