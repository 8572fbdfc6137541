// What every family of the client and phone API is to the assembly: the
// handlers of its rows of the route table, and their mounting behind the
// family's per-route guards. A family's header includes this one for its
// base and its vocabulary (requests, responses, the router, the route
// table, the freeze state and the signers the guards read).
#pragma once

#include <vector>

#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "api/common/guards.h"
#include "api/common/routes.h"
#include "base/error.h"
#include "port/freeze_state.h"
#include "port/signers.h"

namespace kovrin::api::common {
class FamilyRoutes;
}  // namespace kovrin::api::common

// The words every family's handlers are written in, seen from each family's
// namespace.
namespace kovrin::api {
using adapter::httpapi::Request;
using adapter::httpapi::Response;
using adapter::httpapi::Router;
using common::Served;
}  // namespace kovrin::api

namespace kovrin::api::common {

class FamilyRoutes {
 public:
  FamilyRoutes(const FamilyRoutes&) = delete;
  FamilyRoutes& operator=(const FamilyRoutes&) = delete;

  // Registers the family's rows of the route table on `router`, in table
  // order and behind their guards, after checking that the handlers (with
  // `stand_ins` in the place of those they name) answer each exactly once;
  // notes the family in `book`. The first error is returned.
  [[nodiscard]] Status Routes(adapter::httpapi::Router& router, RouteBook& book, std::vector<Served> stand_ins = {}) {
    return MountFamily(router, kind_, Handlers(), std::move(stand_ins), guards_.AsWrap(), book);
  }
  // The handlers of the family's rows, by pattern; they need the family to
  // outlive them.
  virtual std::vector<Served> Handlers() = 0;

 protected:
  // `freeze` and `signers` (the guards' state) must outlive the family.
  FamilyRoutes(Family family, const port::FreezeState& freeze, port::SignerCRUD& signers)
      : kind_(family), guards_(freeze, signers) {}
  ~FamilyRoutes() = default;

 private:
  const Family kind_;
  RouteGuards guards_;
};

}  // namespace kovrin::api::common
