// The inventory of target servers: admins read and edit it, super_admin and
// root create, delete and move servers, and a workstation device sees only
// the servers its rules reach. The registry keeps the invariants (group
// exists, hostnames unique without regard to case, no deletion under a rule);
// these handlers check roles and input, then persist and record each change.
// A failed store write puts the registry back and answers 500; a failed
// ledger append answers 500 "ledger append failed" over the stored change.
#include "api/operator/servers.h"

#include <limits>
#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "core/server/registry_records.h"
#include "crypto/digest.h"
#include "json/writer.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::IsGroupAdmin;
using core::access::ParseRole;
using core::access::Role;
using core::access::RoleOf;
using core::server::Server;
using core::signer::SignerRecord;

// Ports arrive as 64-bit integers, so a value beyond an int is refused with
// its own number rather than wrapped into a valid-looking port.
struct PortsIn {
  int64_t port = 0;
  std::vector<int64_t> ports;
};

Result<core::server::NormalizedPorts> NormalizePortsIn(const PortsIn& in) {
  auto narrow = [](int64_t p) -> Result<int> {
    if (p < 0 || p > 65535) {
      return Error::Of(base::ErrorKind::kInvalid, StrCat("port must be between 1 and 65535 (got ", p, ")"));
    }
    return static_cast<int>(p);
  };
  auto primary = narrow(in.port);
  if (!primary) return primary.error();
  std::vector<int> ports;
  ports.reserve(in.ports.size());
  for (int64_t p : in.ports) {
    auto n = narrow(p);
    if (!n) return n.error();
    ports.push_back(*n);
  }
  return core::server::NormalizePorts(*primary, ports);
}

struct CreateBody {
  std::string Name;
  std::string Hostname;
  std::string IP;
  PortsIn Ports;
  std::string GroupID;
  std::vector<std::string> Tags;
};
void ReadJSON(json::ObjectReader& r, CreateBody& b) {
  r.Field("name", b.Name);
  r.Field("hostname", b.Hostname);
  r.Field("ip", b.IP);
  r.Field("port", b.Ports.port);
  r.Field("ports", b.Ports.ports);
  r.Field("group_id", b.GroupID);
  r.Field("tags", b.Tags);
}

// Absent and null members keep what the server holds.
struct UpdateBody {
  std::optional<std::string> Name;
  std::string Hostname;
  std::string IP;
  PortsIn Ports;
  std::optional<std::vector<std::string>> Principals;
  std::optional<std::vector<std::string>> Tags;
};
void ReadJSON(json::ObjectReader& r, UpdateBody& b) {
  r.Field("name", b.Name);
  r.Field("hostname", b.Hostname);
  r.Field("ip", b.IP);
  r.Field("port", b.Ports.port);
  r.Field("ports", b.Ports.ports);
  r.Field("principals", b.Principals);
  r.Field("tags", b.Tags);
}

struct MoveBody {
  std::string TargetGroup;
};
void ReadJSON(json::ObjectReader& r, MoveBody& b) { r.Field("target_group", b.TargetGroup); }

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

Response ServerRoutes::CreateServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  CreateBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  if (body.GroupID.empty()) return ErrorJSON(400, "group_id is required");
  const std::string hostname(base::TrimSpace(body.Hostname));
  if (auto st = core::server::ValidateHostname(hostname); !st)
    return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  const std::string name = core::server::NormalizeName(body.Name);
  auto ports = NormalizePortsIn(body.Ports);
  if (!ports) return ErrorJSON(api::common::StatusOf(ports.error()), ports.error().message());
  if (!RoleOf(*actor).CanCreateServer()) return ErrorJSON(403, "insufficient role to create servers");
  if (!f_.deps.servers.GetGroup(body.GroupID)) return ErrorJSON(400, "group not found");
  auto id = crypto::NewUUID();
  if (!id) return ErrorJSON(500, "could not create the server");
  Server s;
  s.ID = *id;
  s.Name = name;
  s.Hostname = hostname;
  s.IP = body.IP;
  s.Port = ports->Port;
  s.Ports = ports->Ports;
  s.GroupID = body.GroupID;
  s.Tags = body.Tags;
  s.CreatedAt = f_.deps.clock.Now();
  s.CreatedBy = actor->SignerID;
  if (auto st = f_.deps.servers.AddServer(s); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kServerWrite), st.error().message());
  }
  if (!f_.deps.records.SaveServer(s)) {
    (void)f_.deps.servers.DeleteServer(s.ID, {});
    return ErrorJSON(500, "could not create the server");
  }
  if (!f_.RecordAdminChange(req, *actor, "CREATE", "server", s.ID, json::Encode(s))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(201, s);
}

Response ServerRoutes::ListServers(Request& req) {
  std::vector<Server> out;
  if (port::SignerPtr actor = f_.Actor(req)) {
    if (RoleOf(*actor) < Role::kAdmin) return ErrorJSON(403, "admin role required");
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

Response ServerRoutes::GetServer(Request& req) {
  const std::string& id = req.PathValue("serverID");
  if (port::SignerPtr actor = f_.Actor(req)) {
    if (RoleOf(*actor) < Role::kAdmin) return ErrorJSON(403, "admin role required");
    port::ServerPtr s = f_.deps.servers.GetServer(id);
    if (!s) return ErrorJSON(404, "server not found");
    if (IsGroupAdmin(*actor) && s->GroupID != actor->ServerGroup) {
      return ErrorJSON(403, "not authorized for this server's group");
    }
    return adapter::httpapi::WriteJSON(200, *s);
  }
  if (port::DevicePtr d = adapter::httpapi::DeviceFromHeader(req, f_.deps.devices)) {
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
  const std::string& id = req.PathValue("serverID");
  port::ServerPtr cur = f_.deps.servers.GetServer(id);
  if (!cur) return ErrorJSON(404, "server not found");
  if (RoleOf(*actor) < Role::kAdmin) return ErrorJSON(403, "admin role required");
  if (IsGroupAdmin(*actor) && cur->GroupID != actor->ServerGroup) {
    return ErrorJSON(403, "not authorized for this server's group");
  }
  UpdateBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");

  core::server::ServerEdit edit;
  edit.Port = cur->Port;
  edit.Ports = cur->Ports;
  if (body.Ports.port != 0 || !body.Ports.ports.empty()) {
    auto ports = NormalizePortsIn(body.Ports);
    if (!ports) return ErrorJSON(api::common::StatusOf(ports.error()), ports.error().message());
    edit.Port = ports->Port;
    edit.Ports = ports->Ports;
  }
  edit.Hostname = cur->Hostname;
  if (!body.Hostname.empty()) {
    edit.Hostname = std::string(base::TrimSpace(body.Hostname));
    if (auto st = core::server::ValidateHostname(edit.Hostname); !st)
      return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  }
  edit.IP = body.IP.empty() ? cur->IP : body.IP;
  edit.Tags = body.Tags ? *body.Tags : cur->Tags;
  edit.Principals = body.Principals;  // absent keeps the server's own
  edit.Name = body.Name ? core::server::NormalizeName(*body.Name) : cur->Name;
  if (auto st = f_.deps.servers.UpdateServer(id, edit); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kServerWrite), st.error().message());
  }

  port::ServerPtr now = f_.deps.servers.GetServer(id);
  if (!now) return ErrorJSON(409, StrCat("server ", id, " not found"));
  if (!f_.deps.records.UpdateServerStore(*now)) {
    const core::server::ServerEdit undo{cur->Name,  cur->Hostname,   cur->IP,  cur->Port,
                                        cur->Ports, cur->Principals, cur->Tags};
    (void)f_.deps.servers.UpdateServer(id, undo);
    return StoreWriteFailed();
  }
  if (!f_.RecordAdminChange(req, *actor, "UPDATE", "server", id, json::Encode(*now))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(200, *now);
}

Response ServerRoutes::DeleteServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("serverID");
  port::ServerPtr cur = f_.deps.servers.GetServer(id);
  if (!cur) return ErrorJSON(404, "server not found");
  if (!RoleOf(*actor).CanDeleteServer()) return ErrorJSON(403, "insufficient role");
  std::vector<core::server::RuleRef> refs;
  for (const auto& rule : f_.deps.engine.Rules()) {
    if (rule) refs.push_back({rule->ID, {rule->ServerID}});
  }
  if (auto st = f_.deps.servers.DeleteServer(id, refs); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kServerWrite), st.error().message());
  }
  if (!f_.deps.records.DeleteServerStore(id)) {
    (void)f_.deps.servers.AddServer(*cur);
    return StoreWriteFailed();
  }
  // Members in this order, not sorted: the entry's form is fixed.
  json::Writer w;
  w.BeginObject();
  w.Field("hostname", cur->Hostname);
  w.Field("group_id", cur->GroupID);
  w.EndObject();
  if (!f_.RecordAdminChange(req, *actor, "DELETE", "server", id, w.Take())) return LedgerAppendFailed();
  JSONObject o;
  o.Set("status", std::string("deleted"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response ServerRoutes::MoveServer(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("serverID");
  if (!RoleOf(*actor).CanMoveServer()) return ErrorJSON(403, "only super_admin can move servers between groups");
  MoveBody body;
  if (!DecodeBody(req, body).ok() || body.TargetGroup.empty()) return ErrorJSON(400, "target_group is required");
  std::vector<core::server::AffectedRuleCheck> checks;
  for (const auto& rule : f_.deps.engine.Rules()) {
    if (!rule) continue;
    port::ServerPtr s = f_.deps.servers.GetServer(rule->ServerID);
    checks.push_back({rule->ID, rule->Name, s ? s->GroupID : std::string(), {rule->ServerID}});
  }
  auto moved = f_.deps.servers.MoveServer(id, body.TargetGroup, checks);
  if (!moved)
    return ErrorJSON(api::common::StatusOf(moved.error(), api::common::ErrorRoute::kServerMove),
                     moved.error().message());
  if (!f_.deps.records.UpdateServerStore(moved->Server)) {
    (void)f_.deps.servers.MoveServer(id, moved->FromGroup, {});
    return StoreWriteFailed();
  }

  // The entry writes an empty list as null; the answer writes [].
  using Affected = std::vector<core::server::AffectedRuleRef>;
  JSONObject payload;
  payload.Set("affected_rules",
              moved->AffectedRules.empty() ? std::optional<Affected>() : std::optional<Affected>(moved->AffectedRules));
  payload.Set("from_group", moved->FromGroup);
  payload.Set("to_group", moved->ToGroup);
  if (!f_.RecordAdminChange(req, *actor, "MOVE", "server", id, payload.EncodeTopLevel())) return LedgerAppendFailed();

  JSONObject o;
  o.Set("status", std::string("moved"));
  o.Set("from_group", moved->FromGroup);
  o.Set("to_group", moved->ToGroup);
  o.Set("affected_rules", moved->AffectedRules);
  if (!moved->AffectedRules.empty()) {
    o.Set("action_required", std::string("Review and recreate affected rules in the new group"));
  }
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
