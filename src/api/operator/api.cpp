/*
 * Sets up the operator routes over one shared family and joins the handlers of each resource into
 * a single list for mounting.
 */
#include "api/operator/api.h"

#include <utility>

namespace kovrin::api::operators {

// The base is built before family_, so deps is read there before it is moved.
API::API(Config cfg, Deps deps)
    : FamilyRoutes(api::common::Family::kOperator, deps.freeze, deps.signers),
      family_(std::move(cfg), std::move(deps)) {}

std::vector<Served> API::Handlers() {
  std::vector<Served> out;
  for (std::vector<Served> part : {signers_.Handlers(), devices_.Handlers(), servers_.Handlers(), rules_.Handlers(),
                                   groups_.Handlers(), roles_.Handlers(), freeze_.Handlers(), links_.Handlers()}) {
    for (Served& s : part) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kovrin::api::operators
