/*
 * Copies the non-null records of the device lookup into plain values, keeping the lookup's order.
 */
#include "adapter/repo/client_policy_admin.h"

namespace kovrin::adapter::repo {

std::vector<core::device::EnrolledDevice> ClientPolicyFleet::Fleet() {
  std::vector<core::device::EnrolledDevice> out;
  for (const auto& d : devices_.List()) {
    if (d) out.push_back(*d);
  }
  return out;
}

}  // namespace kovrin::adapter::repo
