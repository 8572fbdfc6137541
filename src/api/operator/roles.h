// Signers' admin roles: the promotion to a role and the assignment of an
// admin to a server group.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class RoleRoutes {
 public:
  explicit RoleRoutes(const Family& f) : f_(f) {}
  RoleRoutes(const RoleRoutes&) = delete;
  RoleRoutes& operator=(const RoleRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response AssignAdminToGroup(Request& req);
  Response Promote(Request& req);
  // Puts a signer's live role and group back after a failed store write; with
  // `role_saved` also the stored role, which the write before had changed.
  void RestoreRoleAndGroup(std::string_view signer_id, const std::string& role, const std::string& group,
                           bool role_saved);
  // Applies a role change to a signer's live record only while `actor` still
  // outranks the record being replaced (the rank test made again under the
  // registry's write lock, so a role changed since the caller's own check
  // counts). The record as it was lands in `before`. Answers 404 `not_found`
  // when the signer has gone, the rank refusal when it no longer ranks below.
  std::optional<Response> ChangeRoleWhileOutranked(const core::signer::SignerRecord& actor,
                                                   const std::string& signer_id, std::string_view not_found,
                                                   const std::function<void(core::signer::SignerRecord&)>& apply,
                                                   core::signer::SignerRecord& before);

  const Family& f_;
};

}  // namespace kovrin::api::operators
