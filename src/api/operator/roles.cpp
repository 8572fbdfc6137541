// Signers' admin roles: the promotion to a role and the assignment of an
// admin to a server group, both changes of port::SignerChanges.
#include "api/operator/roles.h"

#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/routes.h"
#include "api/operator/onboard.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;

namespace {

// The wire name is "device_id", but the value is passed on as the SignerID of the change; renaming
// either side must keep that pairing.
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
  // The table is static, so it is built once and shared by every RoleRoutes; it holds only member
  // pointers, and Bind ties them to this object.
  static const api::common::Endpoint<RoleRoutes> table[] = {
      {"POST /v1/admin/servergroups/{groupID}/admins", &RoleRoutes::AssignAdminToGroup},
      {"POST /v1/admin/promote", &RoleRoutes::Promote},
  };
  return api::common::Bind(*this, table);
}

Response RoleRoutes::AssignAdminToGroup(Request& req) {
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  AssignBody body;
  // A failed read does not end the request. The id is cleared so that nothing from a broken body
  // reaches AssignToGroup, which then gives the answer for an empty id.
  if (!DecodeBody(req, body).ok()) body.DeviceID.clear();
  auto st = f_.deps.signer_changes.AssignToGroup(f_.RouteActor(req, *actor, true),
                                                 {.SignerID = body.DeviceID, .GroupID = req.PathValue("groupID")});
  if (!st) return onboard::Refused(st.error());
  return Family::Done("assigned");
}

Response RoleRoutes::Promote(Request& req) {
  PromoteBody body;
  // The body is read before the caller is resolved, so an unreadable body answers 400 even when no
  // signer is found; AssignAdminToGroup settles the 401 first.
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  auto before = f_.deps.signer_changes.Promote(f_.RouteActor(req, *actor, true),
                                               {.SignerID = body.TargetKeyID, .Role = body.TargetRole});
  if (!before) return onboard::Refused(before.error());
  JSONObject o;
  o.Set("status", std::string("promoted"));
  // This echoes the role text of the request; the value Promote returned serves only to tell
  // success from refusal.
  o.Set("new_role", body.TargetRole);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
