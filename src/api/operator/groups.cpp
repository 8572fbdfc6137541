// Server groups: admins list them (a device sees the groups of its servers),
// super_admin and root create and delete them. Each change goes to the
// registry, then to the record store, then into one ledger entry.
#include "api/operator/groups.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "json/writer.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::IsAdmin;
using core::access::RoleOf;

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
  if (!RoleOf(*actor).CanCreateServerGroup()) return ErrorJSON(403, "only super_admin can create server groups");
  core::server::ServerGroup group;
  if (!DecodeBody(req, group).ok()) return ErrorJSON(400, "invalid request");
  if (group.ID.empty()) group.ID = f_.NewID();
  if (group.Name.empty()) return ErrorJSON(400, "name is required");
  group.CreatedAt = f_.deps.clock.Now();
  group.CreatedBy = actor->SignerID;
  port::GroupPtr replaced = f_.deps.servers.GetGroup(group.ID);
  f_.deps.servers.AddGroup(group);
  if (!f_.deps.records.SaveGroup(group)) {
    if (replaced) {
      f_.deps.servers.AddGroup(*replaced);
    } else {
      (void)f_.deps.servers.DeleteGroup(group.ID);
    }
    return StoreWriteFailed();
  }
  if (!f_.RecordAdminChange(req, *actor, "CREATE", "server_group", group.ID, json::Encode(group))) {
    return LedgerAppendFailed();
  }
  return adapter::httpapi::WriteJSON(201, group);
}

Response GroupRoutes::DeleteServerGroup(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("groupID");
  port::GroupPtr group = f_.deps.servers.GetGroup(id);
  if (!group) return ErrorJSON(404, "group not found");
  if (!RoleOf(*actor).CanDeleteServerGroup()) return ErrorJSON(403, "only super_admin can delete server groups");
  if (auto st = f_.deps.servers.DeleteGroup(id); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kServerWrite), st.error().message());
  }
  if (!f_.deps.records.DeleteGroupStore(id)) {
    f_.deps.servers.AddGroup(*group);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", group->Name);
  if (!f_.RecordAdminChange(req, *actor, "DELETE", "server_group", id, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("deleted"));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
