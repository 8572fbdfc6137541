// Access rules, server groups and signers' admin roles, managed from the
// phone. Each change goes to the live list or registry, then to the record
// store, then into one ledger entry. A failed store write puts the live state
// back and answers 500; a failed append leaves the stored change standing and
// answers 500 "ledger append failed".
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/operator/api.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"
#include "core/access/signer_role.h"
#include "crypto/digest.h"
#include "json/writer.h"
#include "port/logged_audit.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::LedgerAppendFailed;
using api::common::StoreWriteFailed;

namespace {

using core::access::ConditionAccessRule;
using core::access::IsAdmin;
using core::access::IsGroupAdmin;
using core::access::ParseRole;
using core::access::Role;
using core::access::RoleOf;
using core::signer::SignerRecord;

using core::access::Outranks;

Response CannotChangeRole(const SignerRecord& actor, std::string_view target_role) {
  return ErrorJSON(403, StrCat(actor.Role, " cannot change the role of a ", target_role, " signer"));
}

std::string UUIDOrEmpty() {
  auto id = crypto::NewUUID();
  return id ? *id : std::string();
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

bool API::RecordAdminChange(const Request& req, const SignerRecord& actor, std::string_view action,
                            std::string_view resource_type, std::string_view resource_id, std::string payload,
                            std::string_view log_component) {
  core::ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = std::string(resource_type);
  p.ResourceID = std::string(resource_id);
  p.Payload = std::move(payload);
  p.ActorKeyID = actor.SignerID;
  p.ActorRole = actor.Role;
  p.Signatures.push_back({actor.SignerID, actor.Role, {}, deps_.clock.Now()});
  return port::AppendAndLog(deps_.audit, p, Clog(req, log_component), {.log_success = false}).ok();
}

void API::RestoreRoleAndGroup(std::string_view signer_id, const std::string& role, const std::string& group,
                              bool role_saved) {
  deps_.signers.UpdateIfPresent(
      signer_id, [](const SignerRecord&) { return true; },
      [&](SignerRecord& rec) {
        rec.Role = role;
        rec.ServerGroup = group;
      });
  // The role went to the row before the group's write failed: it goes back too.
  if (role_saved) (void)deps_.records.UpdateSignerField(signer_id, "role", role);
}

std::optional<Response> API::ChangeRoleWhileOutranked(const SignerRecord& actor, const std::string& signer_id,
                                                      std::string_view not_found,
                                                      const std::function<void(SignerRecord&)>& apply,
                                                      SignerRecord& before) {
  std::string refused_role;
  const bool changed = deps_.signers.UpdateIfPresent(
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
  if (!deps_.signers.Get(signer_id)) return ErrorJSON(404, not_found);
  return CannotChangeRole(actor, refused_role);
}

namespace {

// Role texts of the signers a rule's chain names, for ValidateApprovers.
core::access::ApproverRoleLookup ApproverRoles(const port::SignerCRUD& signers) {
  return [&signers](std::string_view id) -> std::optional<std::string> {
    auto s = signers.Get(id);
    if (!s) return std::nullopt;
    return s->Role;
  };
}

}  // namespace

Response API::ListRules(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
  std::vector<ConditionAccessRule> out;
  const std::string& scope = req.Header("X-Scope-Group");
  for (const auto& rule : deps_.engine.Rules()) {
    if (!rule) continue;
    if (!scope.empty()) {
      port::ServerPtr s = deps_.servers.GetServer(rule->ServerID);
      if (!s || s->GroupID != scope) continue;
    }
    out.push_back(*rule);
  }
  JSONObject o;
  o.Set("rules", out);
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::CreateRule(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  ConditionAccessRule rule;
  if (!DecodeBody(req, rule).ok()) return ErrorJSON(400, "invalid rule");
  if (rule.ID.empty()) rule.ID = UUIDOrEmpty();
  if (auto st = rule.Validate(); !st) return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  if (auto st = core::access::ValidateApprovers(rule, ApproverRoles(deps_.signers)); !st) {
    return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  }
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to create rules");
  port::ServerPtr server = deps_.servers.GetServer(rule.ServerID);
  if (IsGroupAdmin(*actor)) {
    const std::string group = server ? server->GroupID : std::string();
    if (group != actor->ServerGroup) {
      return ErrorJSON(403, StrCat("admin scoped to group ", actor->ServerGroup,
                                   " cannot create rules for server in group ", group));
    }
  }
  rule.CreatedBy = actor->SignerID;
  if (!server) return ErrorJSON(400, "server_id does not reference an existing server");
  // Two rules under one id would split: updates and deletes reach only the
  // first, the store keeps only the last, and a restart loses one.
  const Time now = deps_.clock.Now();
  rule.CreatedAt = now;
  rule.UpdatedAt = now;
  // The check and the insert are one engine step, so two creates racing
  // with one id cannot both pass.
  if (!deps_.engine.AddRuleIfAbsent(std::make_shared<const ConditionAccessRule>(rule))) {
    return ErrorJSON(409, "rule_id already exists");
  }
  if (!deps_.records.SaveRule(rule)) {
    deps_.engine.DeleteRule(rule.ID);
    return StoreWriteFailed();
  }
  if (!RecordAdminChange(req, *actor, "CREATE", "rule", rule.ID, json::Encode(rule))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(201, rule);
}

Response API::UpdateRule(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("ruleID");
  ConditionAccessRule rule;
  if (!DecodeBody(req, rule).ok()) return ErrorJSON(400, "invalid rule");
  core::access::RulePtr old = deps_.engine.GetRule(id);
  if (!old) return ErrorJSON(404, "rule not found");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to change rules");
  auto in_scope = [&](std::string_view server_id) {
    port::ServerPtr s = deps_.servers.GetServer(server_id);
    return s && s->GroupID == actor->ServerGroup;
  };
  if (IsGroupAdmin(*actor) && (!in_scope(old->ServerID) || !in_scope(rule.ServerID))) {
    return ErrorJSON(403, "not authorized for this server group");
  }
  rule.ID = id;
  rule.UpdatedAt = deps_.clock.Now();
  if (rule.CreatedAt.IsZero()) rule.CreatedAt = old->CreatedAt;
  if (auto st = rule.Validate(); !st) return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  if (auto st = core::access::ValidateApprovers(rule, ApproverRoles(deps_.signers)); !st) {
    return ErrorJSON(api::common::StatusOf(st.error()), st.error().message());
  }
  if (!deps_.servers.GetServer(rule.ServerID)) {
    return ErrorJSON(400, "server_id does not reference an existing server");
  }
  deps_.engine.UpdateRule(std::make_shared<const ConditionAccessRule>(rule));
  if (!deps_.records.SaveRule(rule)) {
    deps_.engine.UpdateRule(old);
    return StoreWriteFailed();
  }
  if (!RecordAdminChange(req, *actor, "UPDATE", "rule", id, json::Encode(rule))) return LedgerAppendFailed();
  return adapter::httpapi::WriteJSON(200, rule);
}

Response API::DeleteRule(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("ruleID");
  core::access::RulePtr old = deps_.engine.GetRule(id);
  if (!old) return ErrorJSON(404, "rule not found");
  if (!IsAdmin(*actor)) return ErrorJSON(403, "insufficient role to delete rules");
  if (IsGroupAdmin(*actor)) {
    port::ServerPtr s = deps_.servers.GetServer(old->ServerID);
    if (!s || s->GroupID != actor->ServerGroup) return ErrorJSON(403, "not authorized for this server group");
  }
  // The row goes first: a rule put back after a failed delete would lose its
  // place in the engine's order.
  if (!deps_.records.DeleteRule(id)) return StoreWriteFailed();
  deps_.engine.DeleteRule(id);
  if (!RecordAdminChange(req, *actor, "DELETE", "rule", id, "")) return LedgerAppendFailed();
  JSONObject o;
  o.Set("status", std::string("deleted"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::ListServerGroups(Request& req) {
  std::vector<core::server::ServerGroup> groups;
  if (port::SignerPtr actor = Actor(req)) {
    if (!IsAdmin(*actor)) return ErrorJSON(403, "admin role required");
    for (const auto& g : deps_.servers.ListGroups()) {
      if (g) groups.push_back(*g);
    }
  } else if (port::DevicePtr d = adapter::httpapi::DeviceFromHeader(req, deps_.devices)) {
    groups = GroupsForDevice(d->DeviceID);
  } else {
    return ErrorJSON(401, "authentication required");
  }
  JSONObject o;
  o.Set("server_groups", groups);
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::CreateServerGroup(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!RoleOf(*actor).CanCreateServerGroup()) return ErrorJSON(403, "only super_admin can create server groups");
  core::server::ServerGroup group;
  if (!DecodeBody(req, group).ok()) return ErrorJSON(400, "invalid request");
  if (group.ID.empty()) group.ID = UUIDOrEmpty();
  if (group.Name.empty()) return ErrorJSON(400, "name is required");
  group.CreatedAt = deps_.clock.Now();
  group.CreatedBy = actor->SignerID;
  port::GroupPtr replaced = deps_.servers.GetGroup(group.ID);
  deps_.servers.AddGroup(group);
  if (!deps_.records.SaveGroup(group)) {
    if (replaced) {
      deps_.servers.AddGroup(*replaced);
    } else {
      (void)deps_.servers.DeleteGroup(group.ID);
    }
    return StoreWriteFailed();
  }
  if (!RecordAdminChange(req, *actor, "CREATE", "server_group", group.ID, json::Encode(group))) {
    return LedgerAppendFailed();
  }
  return adapter::httpapi::WriteJSON(201, group);
}

Response API::DeleteServerGroup(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& id = req.PathValue("groupID");
  port::GroupPtr group = deps_.servers.GetGroup(id);
  if (!group) return ErrorJSON(404, "group not found");
  if (!RoleOf(*actor).CanDeleteServerGroup()) return ErrorJSON(403, "only super_admin can delete server groups");
  if (auto st = deps_.servers.DeleteGroup(id); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kServerWrite), st.error().message());
  }
  if (!deps_.records.DeleteGroupStore(id)) {
    deps_.servers.AddGroup(*group);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", group->Name);
  if (!RecordAdminChange(req, *actor, "DELETE", "server_group", id, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("deleted"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::AssignAdminToGroup(Request& req) {
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  if (!RoleOf(*actor).CanAssignAdminToGroup()) {
    return ErrorJSON(403, "only super_admin can assign admins to groups");
  }
  AssignBody body;
  if (!DecodeBody(req, body).ok()) body.DeviceID.clear();
  const std::string& group_id = req.PathValue("groupID");
  port::SignerPtr target = deps_.signers.Get(body.DeviceID);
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
  const bool role_saved = deps_.records.UpdateSignerField(body.DeviceID, "role", std::string("admin")).ok();
  if (!role_saved || !deps_.records.UpdateSignerField(body.DeviceID, "server_group", group_id)) {
    RestoreRoleAndGroup(body.DeviceID, previous_role, previous_group, role_saved);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", name);
  payload.Set("previous_role", previous_role);
  payload.Set("role", std::string("admin"));
  payload.Set("server_group", group_id);
  if (!RecordAdminChange(req, *actor, "UPDATE", "admin", body.DeviceID, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("assigned"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::Promote(Request& req) {
  PromoteBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid request");
  port::SignerPtr actor = Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  auto role = ParseRole(body.TargetRole);
  if (!role) return ErrorJSON(api::common::StatusOf(role.error()), role.error().message());
  const Role actor_role = RoleOf(*actor);
  if (!actor_role.CanPromote(*role)) {
    return ErrorJSON(403, StrCat(actor_role.String(), " cannot promote to ", role->String()));
  }
  if (body.TargetKeyID == actor->SignerID) return ErrorJSON(403, "cannot change your own role");
  port::SignerPtr target = deps_.signers.Get(body.TargetKeyID);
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
  if (!deps_.records.UpdateSignerField(body.TargetKeyID, "role", body.TargetRole)) {
    RestoreRoleAndGroup(body.TargetKeyID, previous_role, previous_group, false);
    return StoreWriteFailed();
  }
  JSONObject payload;
  payload.Set("name", name);
  payload.Set("previous_role", previous_role);
  payload.Set("target_key_id", body.TargetKeyID);
  payload.Set("target_role", body.TargetRole);
  if (!RecordAdminChange(req, *actor, "PROMOTE", "admin", body.TargetKeyID, payload.EncodeTopLevel())) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("promoted"));
  o.Set("new_role", body.TargetRole);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
