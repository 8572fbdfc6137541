/*
 * Payload records of signer changes are written as JSON and wrapped by one helper into ledger
 * parameters on the admin resource type. Both kinds of promotion share one member writer, so their
 * common part cannot drift apart. Approval and group assignment use the same action, and only
 * their payload members tell them apart.
 */
#include "core/admin/signer_trail.h"

#include <utility>

namespace kovrin::core::admin {
namespace {

// Writes members without opening or closing the object, so the caller must do both. The last name
// here, target_role, sorts before "via", which lets a self-promotion append its extra member and
// keep byte order.
void WriteMembers(json::Writer& w, const SignerPromotion& p) {
  w.Field("name", p.Name);
  w.Field("previous_role", p.PreviousRole);
  w.Field("target_key_id", p.TargetKeyID);
  w.Field("target_role", p.TargetRole);
}

ledger::NewEntryParams Entry(std::string_view action, std::string_view signer_id, std::string payload) {
  ledger::NewEntryParams p;
  p.Action = std::string(action);
  p.ResourceType = std::string(kTrailAdmin);
  p.ResourceID = std::string(signer_id);
  p.Payload = std::move(payload);
  return p;
}

}  // namespace

void WriteJSON(json::Writer& w, const SignerPromotion& p) {
  w.BeginObject();
  WriteMembers(w, p);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SignerSelfPromotion& p) {
  w.BeginObject();
  WriteMembers(w, p.Promotion);
  w.Field("via", p.Via);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SignerApproval& a) {
  w.BeginObject();
  w.Field("approved_at", a.ApprovedAt.RFC3339());
  w.Field("approved_by", a.ApprovedBy);
  w.Field("approved_by_name", a.ApprovedByName);
  // The size goes out as decimal text, so 1024 becomes the string "1024" and not a JSON number.
  w.Field("identity_cert_size", std::to_string(a.IdentityCertSize));
  w.Field("name", a.Name);
  w.Field("role", a.Role);
  w.Field("signer_id", a.SignerID);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SignerGroupAssignment& a) {
  w.BeginObject();
  w.Field("name", a.Name);
  w.Field("previous_role", a.PreviousRole);
  w.Field("role", a.Role);
  w.Field("server_group", a.ServerGroup);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SignerRevocation& r) {
  w.BeginObject();
  w.Field("name", r.Name);
  w.Field("role", r.Role);
  w.Field("signer_id", r.SignerID);
  w.EndObject();
}

ledger::NewEntryParams PromotionEntry(const SignerPromotion& p) {
  return Entry(kTrailPromote, p.TargetKeyID, json::Encode(p));
}

ledger::NewEntryParams SelfPromotionEntry(const SignerSelfPromotion& p) {
  // The id sits in the nested promotion, yet the JSON is flat: no member named after the nesting
  // appears.
  return Entry(kTrailPromote, p.Promotion.TargetKeyID, json::Encode(p));
}

ledger::NewEntryParams ApprovalEntry(const SignerApproval& a) {
  return Entry(kTrailUpdate, a.SignerID, json::Encode(a));
}

// The payload holds no signer id, so the resource id is the only place where this entry names the
// signer.
ledger::NewEntryParams GroupAssignmentEntry(std::string_view signer_id, const SignerGroupAssignment& a) {
  return Entry(kTrailUpdate, signer_id, json::Encode(a));
}

ledger::NewEntryParams RevocationEntry(const SignerRevocation& r) {
  return Entry(kTrailRevoke, r.SignerID, json::Encode(r));
}

}  // namespace kovrin::core::admin
