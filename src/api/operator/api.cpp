#include "api/operator/api.h"

#include <utility>

namespace kovrin::api::operators {

API::API(Config cfg, Deps deps)
    : family_(std::move(cfg), std::move(deps)), guards_(family_.deps.freeze, family_.deps.signers) {}

std::vector<Served> API::Handlers() {
  std::vector<Served> out;
  for (std::vector<Served> part : {signers_.Handlers(), devices_.Handlers(), servers_.Handlers(), rules_.Handlers(),
                                   groups_.Handlers(), roles_.Handlers(), freeze_.Handlers(), links_.Handlers()}) {
    for (Served& s : part) out.push_back(std::move(s));
  }
  return out;
}

Status API::Routes(Router& router, api::common::RouteBook& book, std::vector<Served> stand_ins) {
  return api::common::MountFamily(router, api::common::Family::kOperator, Handlers(), std::move(stand_ins),
                                  guards_.AsWrap(), book);
}

}  // namespace kovrin::api::operators
