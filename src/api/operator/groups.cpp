// Server groups: admins list them (a device sees the groups of its servers),
// super_admin and root create and delete them. The changes are the
// inventory's (port::InventoryChanges); these handlers read the body, call
// and answer.
#include "api/operator/groups.h"

#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/routes.h"
#include "core/access/signer_role.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;

namespace {

using core::access::IsAdmin;

}  // namespace

std::vector<Served> GroupRoutes::Handlers() {
  static const api::common::Endpoint<GroupRoutes> table[] = {
      {"GET /v1/admin/servergroups", &GroupRoutes::ListServerGroups},
      {"POST /v1/admin/servergroups", &GroupRoutes::CreateServerGroup},
      {"DELETE /v1/admin/servergroups/{groupID}", &GroupRoutes::DeleteServerGroup},
  };
  return api::common::Bind(*this, table);
}

Response GroupRoutes::ListServerGroups(Request& req) {
  std::vector<core::server::ServerGroup> groups;
  if (port::SignerPtr actor = f_.Actor(req)) {
    if (!IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
    for (const auto& g : f_.deps.servers.ListGroups()) {
      if (g) groups.push_back(*g);
    }
  } else if (port::DevicePtr d = adapter::httpapi::DeviceFromHeader(req, f_.deps.devices)) {
    groups = f_.GroupsForDevice(d->DeviceID);
  } else {
    return ErrorJSON(401, "authentication required");
  }
  JSONObject o;
  o.Set("server_groups", groups);
  return adapter::httpapi::WriteJSON(200, o);
}

Response GroupRoutes::CreateServerGroup(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  // The body's id and name; its times and author are the change's. A body
  // that does not read is refused after the role check.
  core::server::ServerGroup body;
  std::optional<port::GroupDraft> draft;
  if (DecodeBody(req, body).ok()) draft = port::GroupDraft{.ID = body.ID, .Name = body.Name};
  auto made = f_.deps.inventory.CreateGroup(f_.RouteActor(req, *actor, /*signed_by_role=*/true), draft);
  if (!made) return Family::Refused(made.error());
  return adapter::httpapi::WriteJSON(201, *made);
}

Response GroupRoutes::DeleteServerGroup(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (auto st =
          f_.deps.inventory.DeleteGroup(f_.RouteActor(req, *actor, /*signed_by_role=*/true), req.PathValue("groupID"));
      !st) {
    return Family::Refused(st.error());
  }
  return Family::Done("deleted");
}

}  // namespace kovrin::api::operators
