// The signers' trail in the ledger: the entries an admin change of a signer
// writes, their payload records and one builder for each entry shape.
//
//   "PROMOTE" "admin"  an admin gave a signer a role            PromotionEntry
//   "PROMOTE" "admin"  a signer became root or super_admin by   SelfPromotionEntry
//                      a token or a CA's root certificate
//   "UPDATE"  "admin"  an admin approved a signer               ApprovalEntry
//   "UPDATE"  "admin"  an admin made a signer a group's admin   GroupAssignmentEntry
//   "REVOKE"  "admin"  an admin removed a signer                RevocationEntry
//
// Every payload is an object of texts with its members in byte order of
// their names. The ledger's hash chain covers the payload bytes, so each
// builder gives byte for byte what the gateway has always written for its
// entry. The builders leave the actor's id, role and signatures to the
// caller (the admin lane fills them from the actor).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/ledger/entry.h"
#include "json/writer.h"

namespace kovrin::core::admin {

// Resource type and actions of the signers' entries.
inline constexpr std::string_view kTrailAdmin = "admin";
inline constexpr std::string_view kTrailPromote = "PROMOTE";
inline constexpr std::string_view kTrailUpdate = "UPDATE";
inline constexpr std::string_view kTrailRevoke = "REVOKE";

// How a signer came to promote itself: "via" of SelfPromotionEntry.
inline constexpr std::string_view kViaEnrollToken = "enroll_token";
inline constexpr std::string_view kViaReviewToken = "review_token";
inline constexpr std::string_view kViaCARootCert = "ca_root_cert";

// The payload of a "PROMOTE": members name, previous_role, target_key_id,
// target_role, and via for a self-promotion.
struct SignerPromotion {
  std::string Name;          // the signer's name as stored, possibly ""
  std::string PreviousRole;  // its role text before
  std::string TargetKeyID;   // the signer's id
  std::string TargetRole;    // the new role text as given
  bool operator==(const SignerPromotion&) const = default;
};
void WriteJSON(json::Writer& w, const SignerPromotion& p);

struct SignerSelfPromotion {
  SignerPromotion Promotion;
  std::string Via;  // kViaEnrollToken, kViaReviewToken or kViaCARootCert
  bool operator==(const SignerSelfPromotion&) const = default;
};
void WriteJSON(json::Writer& w, const SignerSelfPromotion& p);

// The payload of an approval's "UPDATE": members approved_at (RFC 3339 in
// the time's own offset), approved_by, approved_by_name, identity_cert_size
// (decimal text), name, role, signer_id.
struct SignerApproval {
  std::string SignerID;
  std::string Name;  // the approved signer's
  std::string Role;  // the approved signer's, unchanged by the approval
  Time ApprovedAt;
  std::string ApprovedBy;      // the approving admin's id
  std::string ApprovedByName;  // and name
  size_t IdentityCertSize = 0;  // bytes of the signer's current identity certificate
  bool operator==(const SignerApproval&) const = default;
};
void WriteJSON(json::Writer& w, const SignerApproval& a);

// The payload of a group assignment's "UPDATE": members name,
// previous_role, role, server_group.
struct SignerGroupAssignment {
  std::string Name;
  std::string PreviousRole;
  std::string Role;         // the role given with the group ("admin")
  std::string ServerGroup;  // the group id as given
  bool operator==(const SignerGroupAssignment&) const = default;
};
void WriteJSON(json::Writer& w, const SignerGroupAssignment& a);

// The payload of a "REVOKE": members name, role, signer_id of the removed
// signer.
struct SignerRevocation {
  std::string SignerID;
  std::string Name;
  std::string Role;
  bool operator==(const SignerRevocation&) const = default;
};
void WriteJSON(json::Writer& w, const SignerRevocation& r);

// The entries, each on resource type "admin" and the signer's id.
ledger::NewEntryParams PromotionEntry(const SignerPromotion& p);
ledger::NewEntryParams SelfPromotionEntry(const SignerSelfPromotion& p);
ledger::NewEntryParams ApprovalEntry(const SignerApproval& a);
ledger::NewEntryParams GroupAssignmentEntry(std::string_view signer_id, const SignerGroupAssignment& a);
ledger::NewEntryParams RevocationEntry(const SignerRevocation& r);

}  // namespace kovrin::core::admin
