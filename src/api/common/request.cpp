/*
 * Looks the caller up from the request header through Actor and builds the role checks on that: a
 * check returns the refusal to send, or nullopt when the handler may go on.
 */
#include "api/common/request.h"

#include <string>

#include "adapter/httpapi/common.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"

namespace kovrin::api::common {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::Request;
using adapter::httpapi::Response;

port::SignerPtr Actor(const Request& req, const port::SignerGetter& signers) {
  return adapter::httpapi::ActorFromHeader(req, signers);
}

bool IsRoot(const port::SignerPtr& s) { return s != nullptr && core::access::RoleOf(*s) == core::access::Role::kRoot; }

std::optional<Response> RequireAdmin(const Request& req, const port::SignerGetter& signers) {
  auto caller = Actor(req, signers);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*caller)) return ErrorJSON(403, "admin role required");
  return std::nullopt;
}

std::optional<Response> RequireChannelAdmin(const Request& req, const port::SignerGetter& signers) {
  // A caller that is not found comes back as a null signer, which IsRoot counts as not root, so it
  // gets this 403 and not the 401 of RequireAdmin.
  if (!IsRoot(Actor(req, signers))) return ErrorJSON(403, "only root can manage notification channels");
  return std::nullopt;
}

Response NoNotifyChannels() { return ErrorJSON(501, "notification channels are not available on this gateway"); }

logging::Logger Clog(const Request& req, const logging::Logger& fallback, std::string_view component) {
  // The request's own logger wins, so fields already bound to it stay on the line.
  const logging::Logger base = req.ctx.has_logger() ? *req.ctx.logger() : fallback;
  return base.With({{"component", std::string(component)}});
}

}  // namespace kovrin::api::common
