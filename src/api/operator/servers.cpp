// The inventory of target servers: admins read and edit it, super_admin and
// root create, delete and move servers, and a workstation device sees only
// the servers its rules reach. The changes are the inventory's
// (port::InventoryChanges); these handlers read the body, call and answer.
#include "api/operator/servers.h"

#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/routes.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "json/writer.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;

namespace {

using core::access::IsGroupAdmin;
using core::access::Role;
using core::access::RoleOf;
using core::server::Server;

// Ports arrive as 64-bit integers, so that a value beyond an int is refused
// with its own number.
struct CreateBody {
  port::ServerDraft draft;
};
// "group_id" is read only at creation; the update body has no such member, so a later change of
// group goes through MoveServer.
void ReadJSON(json::ObjectReader& r, CreateBody& b) {
  r.Field("name", b.draft.Name);
  r.Field("hostname", b.draft.Hostname);
  r.Field("ip", b.draft.IP);
  r.Field("port", b.draft.Port);
  r.Field("ports", b.draft.Ports);
  r.Field("group_id", b.draft.GroupID);
  r.Field("tags", b.draft.Tags);
}

// Absent and null members keep what the server holds.
struct UpdateBody {
  port::ServerEditDraft draft;
};
// Beside the members a creation takes, this reads "principals", which CreateBody does not; it
// leaves out "group_id".
void ReadJSON(json::ObjectReader& r, UpdateBody& b) {
  r.Field("name", b.draft.Name);
  r.Field("hostname", b.draft.Hostname);
  r.Field("ip", b.draft.IP);
  r.Field("port", b.draft.Port);
  r.Field("ports", b.draft.Ports);
  r.Field("principals", b.draft.Principals);
  r.Field("tags", b.draft.Tags);
}

// An empty TargetGroup stands both for a body that names no group and for one that could not be
// read.
struct MoveBody {
  std::string TargetGroup;
};
void ReadJSON(json::ObjectReader& r, MoveBody& b) { r.Field("target_group", b.TargetGroup); }

// Turns shared pointers into values for the JSON answer and skips null entries. The reserve is an
// upper bound: three pointers, one of them null, give two servers.
std::vector<Server> Copies(const std::vector<port::ServerPtr>& in) {
  std::vector<Server> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    if (s) out.push_back(*s);
  }
  return out;
}

}  // namespace

std::vector<Served> ServerRoutes::Handlers() {
  static const api::common::Endpoint<ServerRoutes> table[] = {
      {"POST /v1/servers", &ServerRoutes::CreateServer},
      {"GET /v1/servers", &ServerRoutes::ListServers},
      {"GET /v1/servers/{serverID}", &ServerRoutes::GetServer},
      {"PUT /v1/servers/{serverID}", &ServerRoutes::UpdateServer},
      {"DELETE /v1/servers/{serverID}", &ServerRoutes::DeleteServer},
      {"POST /v1/servers/{serverID}/move", &ServerRoutes::MoveServer},
  };
  return api::common::Bind(*this, table);
}

// Only the caller's identity and the body's form are settled here; whether this signer may create
// the server is left to the inventory, whose error becomes the answer.
Response ServerRoutes::CreateServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  CreateBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  auto made = f_.deps.inventory.CreateServer(f_.RouteActor(req, *actor, /*signed_by_role=*/true), body.draft);
  if (!made) return Family::Refused(made.error());
  return adapter::httpapi::WriteJSON(201, *made);
}

// Serves two kinds of caller. A signer is tried first, and the device header is looked at only
// when there is none, so a signer below admin gets 403 and never falls back to a device's view.
Response ServerRoutes::ListServers(Request& req) {
  std::vector<Server> out;
  if (port::SignerPtr actor = f_.Actor(req)) {
    // Roles are compared by rank, so this depends on the order of the Role enumerators: whatever
    // ranks at or above kAdmin passes.
    if (RoleOf(*actor) < Role::kAdmin) return ErrorJSON(403, "admin role required");
    // A group admin gets the servers of the group on their own signer record; other admins get the
    // whole inventory.
    out = Copies(IsGroupAdmin(*actor) ? f_.deps.servers.ServersInGroup(actor->ServerGroup)
                                      : f_.deps.servers.ListServers());
  } else if (port::DevicePtr d = adapter::httpapi::DeviceFromHeader(req, f_.deps.devices)) {
    out = f_.ServersForDevice(d->DeviceID);
  } else {
    return ErrorJSON(401, "authentication required");
  }
  JSONObject o;
  o.Set("servers", out);
  return adapter::httpapi::WriteJSON(200, o);
}

// Follows the same caller order as ListServers, but tells the two kinds apart in its refusals. A
// group admin of "g1" asking for a server in "g2" gets 403 and for an unknown id 404.
Response ServerRoutes::GetServer(Request& req) {
  const std::string& id = req.PathValue("serverID");
  if (port::SignerPtr actor = f_.Actor(req)) {
    if (RoleOf(*actor) < Role::kAdmin) return ErrorJSON(403, "admin role required");
    port::ServerPtr s = f_.deps.servers.GetServer(id);
    // This test must come before the group check, which reads the server's GroupID.
    if (!s) return ErrorJSON(404, "server not found");
    if (IsGroupAdmin(*actor) && s->GroupID != actor->ServerGroup) {
      return ErrorJSON(403, "not authorized for this server's group");
    }
    return adapter::httpapi::WriteJSON(200, *s);
  }
  if (port::DevicePtr d = adapter::httpapi::DeviceFromHeader(req, f_.deps.devices)) {
    // The device's own list is searched rather than the inventory, so a server its rules do not
    // reach gives the same 404 as one that does not exist.
    for (const Server& s : f_.ServersForDevice(d->DeviceID)) {
      if (s.ID == id) return adapter::httpapi::WriteJSON(200, s);
    }
    return ErrorJSON(404, "server not found");
  }
  return ErrorJSON(401, "authentication required");
}

Response ServerRoutes::UpdateServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  UpdateBody body;
  // A body that does not read is refused after the server and the caller's
  // right to it are checked.
  std::optional<port::ServerEditDraft> edit;
  // An empty optional means the body did not read. A body that reads but names no members still
  // gives a draft, one that changes nothing, so the two cases must stay distinct for UpdateServer.
  if (DecodeBody(req, body).ok()) edit = std::move(body.draft);
  auto now = f_.deps.inventory.UpdateServer(f_.RouteActor(req, *actor, /*signed_by_role=*/true),
                                            req.PathValue("serverID"), edit);
  if (!now) return Family::Refused(now.error());
  return adapter::httpapi::WriteJSON(200, *now);
}

// Needs no body: the path names the server, and success is answered with a plain status since no
// record is left to return.
Response ServerRoutes::DeleteServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (auto st = f_.deps.inventory.DeleteServer(f_.RouteActor(req, *actor, /*signed_by_role=*/true),
                                               req.PathValue("serverID"));
      !st) {
    return Family::Refused(st.error());
  }
  return Family::Done("deleted");
}

Response ServerRoutes::MoveServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  MoveBody body;
  // A body that does not read names no target, refused after the role check.
  if (!DecodeBody(req, body).ok()) body.TargetGroup.clear();
  // Both groups in the answer come from this result, because the request names only the target and
  // the old group is known to the inventory.
  auto moved = f_.deps.inventory.MoveServer(f_.RouteActor(req, *actor, /*signed_by_role=*/true),
                                            req.PathValue("serverID"), body.TargetGroup);
  if (!moved) return Family::Refused(moved.error());
  JSONObject o;
  o.Set("status", std::string("moved"));
  o.Set("from_group", moved->FromGroup);
  o.Set("to_group", moved->ToGroup);
  o.Set("affected_rules", moved->AffectedRules);
  // "affected_rules" is set in either case, but the hint appears only when the list has entries: a
  // move touching two rules carries both members, a move touching none has an empty list and no
  // "action_required".
  if (!moved->AffectedRules.empty()) {
    o.Set("action_required", std::string("Review and recreate affected rules in the new group"));
  }
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
