// Signers' admin roles: the promotion to a role and the assignment of an
// admin to a server group. A signer changes only the roles of signers it
// outranks, checked again on the record being replaced.
#include "api/operator/roles.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::Outranks;
using core::access::ParseRole;
using core::access::Role;
using core::access::RoleOf;
using core::signer::SignerRecord;

Response CannotChangeRole(const SignerRecord& actor, std::string_view target_role) {
  return ErrorJSON(403, StrCat(actor.Role, " cannot change the role of a ", target_role, " signer"));
}

struct AssignBody {
  std::string DeviceID;
};
void ReadJSON(json::ObjectReader& r, AssignBody& b) { r.Field("device_id", b.DeviceID); }

struct PromoteBody {
  std::string TargetKeyID;
  std::string TargetRole;
};
void ReadJSON(json::ObjectReader& r, PromoteBody& b) {
  r.Field("target_key_id", b.TargetKeyID);
  r.Field("target_role", b.TargetRole);
}

}  // namespace

std::vector<Served> RoleRoutes::Handlers() {
  static const api::common::Endpoint<RoleRoutes> table[] = {
      {"POST /v1/admin/servergroups/{groupID}/admins", &RoleRoutes::AssignAdminToGroup},
      {"POST /v1/admin/promote", &RoleRoutes::Promote},
  };
  return api::common::Bind(*this, table);
}

void RoleRoutes::RestoreRoleAndGroup(std::string_view signer_id, const std::string& role, const std::string& group,
                                     bool role_saved) {
  f_.deps.signers.UpdateIfPresent(
      signer_id, [](const SignerRecord&) { return true; },
      [&](SignerRecord& rec) {
        rec.Role = role;
        rec.ServerGroup = group;
      });
  // The role went to the row before the group's write failed: it goes back too.
  if (role_saved) (void)f_.deps.records.UpdateSignerField(signer_id, "role", role);
}

std::optional<Response> RoleRoutes::ChangeRoleWhileOutranked(const SignerRecord& actor, const std::string& signer_id,
                                                             std::string_view not_found,
                                                             const std::function<void(SignerRecord&)>& apply,
                                                             SignerRecord& before) {
  std::string refused_role;
  const bool changed = f_.deps.signers.UpdateIfPresent(
      signer_id,
      [&](const SignerRecord& cur) {
        if (Outranks(actor, cur.Role)) return true;
        refused_role = cur.Role;
        return false;
      },
      [&](SignerRecord& rec) {
        before = rec;
        apply(rec);
      });
  if (changed) return std::nullopt;
  if (!f_.deps.signers.Get(signer_id)) return ErrorJSON(404, not_found);
  return CannotChangeRole(actor, refused_role);
}

Response RoleRoutes::AssignAdminToGroup(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!RoleOf(*actor).CanAssignAdminToGroup()) {
    return ErrorJSON(403, "only super_admin can assign admins to groups");
  }
  AssignBody body;
  if (!DecodeBody(req, body).ok()) body.DeviceID.clear();
  const std::string& group_id = req.PathValue("groupID");
  port::SignerPtr target = f_.deps.signers.Get(body.DeviceID);
  if (!target) return ErrorJSON(404, "device not found");
  if (body.DeviceID == actor->SignerID) return ErrorJSON(403, "cannot change your own role");
  if (!Outranks(*actor, target->Role)) return CannotChangeRole(*actor, target->Role);
  SignerRecord before;
  if (auto refused = ChangeRoleWhileOutranked(
          *actor, body.DeviceID, "device not found",
          [&](SignerRecord& rec) {
            rec.ServerGroup = group_id;
            rec.Role = "admin";
          },
          before)) {
    return *refused;
  }
  const std::string& previous_role = before.Role;
  const std::string& previous_group = before.ServerGroup;
  const std::string& name = before.Name;
  const bool role_saved = f_.deps.records.UpdateSignerField(body.DeviceID, "role", std::string("admin")).ok();
  if (!role_saved || !f_.deps.records.UpdateSignerField(body.DeviceID, "server_group", group_id)) {
    RestoreRoleAndGroup(body.DeviceID, previous_role, previous_group, role_saved);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", name);
  payload.Set("previous_role", previous_role);
  payload.Set("role", std::string("admin"));
  payload.Set("server_group", group_id);
  if (!f_.RecordAdminChange(req, *actor, "UPDATE", "admin", body.DeviceID, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("assigned"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response RoleRoutes::Promote(Request& req) {
  PromoteBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  auto role = ParseRole(body.TargetRole);
  if (!role) return ErrorJSON(api::common::StatusOf(role.error()), role.error().message());
  const Role actor_role = RoleOf(*actor);
  if (!actor_role.CanPromote(*role)) {
    return ErrorJSON(403, StrCat(actor_role.String(), " cannot promote to ", role->String()));
  }
  if (body.TargetKeyID == actor->SignerID) return ErrorJSON(403, "cannot change your own role");
  port::SignerPtr target = f_.deps.signers.Get(body.TargetKeyID);
  if (!target) return ErrorJSON(404, "target signer not found");
  if (!Outranks(*actor, target->Role)) return CannotChangeRole(*actor, target->Role);
  SignerRecord before;
  if (auto refused = ChangeRoleWhileOutranked(
          *actor, body.TargetKeyID, "target signer not found", [&](SignerRecord& rec) { rec.Role = body.TargetRole; },
          before)) {
    return *refused;
  }
  const std::string& previous_role = before.Role;
  const std::string& previous_group = before.ServerGroup;
  const std::string& name = before.Name;
  if (!f_.deps.records.UpdateSignerField(body.TargetKeyID, "role", body.TargetRole)) {
    RestoreRoleAndGroup(body.TargetKeyID, previous_role, previous_group, false);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", name);
  payload.Set("previous_role", previous_role);
  payload.Set("target_key_id", body.TargetKeyID);
  payload.Set("target_role", body.TargetRole);
  if (!f_.RecordAdminChange(req, *actor, "PROMOTE", "admin", body.TargetKeyID, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("promoted"));
  o.Set("new_role", body.TargetRole);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
