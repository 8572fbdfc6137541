// Signers' admin roles: the promotion to a role and the assignment of an
// admin to a server group.
#pragma once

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

  const Family& f_;
};

}  // namespace kovrin::api::operators
