// Server groups: the listing (a device sees the groups of its servers),
// creation and deletion.
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class GroupRoutes {
 public:
  explicit GroupRoutes(const Family& f) : f_(f) {}
  GroupRoutes(const GroupRoutes&) = delete;
  GroupRoutes& operator=(const GroupRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response ListServerGroups(Request& req);
  Response CreateServerGroup(Request& req);
  Response DeleteServerGroup(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
