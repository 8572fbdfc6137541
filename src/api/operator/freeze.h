// The freeze switches and the diagnostic report store.
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class FreezeRoutes {
 public:
  explicit FreezeRoutes(const Family& f) : f_(f) {}
  FreezeRoutes(const FreezeRoutes&) = delete;
  FreezeRoutes& operator=(const FreezeRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response Freeze(Request& req);
  Response Unfreeze(Request& req);
  Response TestReport(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
