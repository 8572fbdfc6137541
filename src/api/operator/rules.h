// Access rules: the listing (scoped by "X-Scope-Group"), creation, update
// and deletion.
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class RuleRoutes {
 public:
  explicit RuleRoutes(const Family& f) : f_(f) {}
  RuleRoutes(const RuleRoutes&) = delete;
  RuleRoutes& operator=(const RuleRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response ListRules(Request& req);
  Response CreateRule(Request& req);
  Response UpdateRule(Request& req);
  Response DeleteRule(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
