// The client-policy store and the device registry joined behind the port the
// signed admin actions use.
#pragma once

#include "adapter/repo/client_policy_store.h"
#include "port/client_policy.h"
#include "port/devices.h"

namespace kovrin::adapter::repo {

// Holds references only; both must outlive it. Thread-safe as they are.
class ClientPolicyFleet final : public port::ClientPolicyAdmin {
 public:
  ClientPolicyFleet(ClientPolicyStore& store, const port::DeviceLookup& devices) : store_(store), devices_(devices) {}

  Status ClearClientPolicy(std::string_view component) override { return store_.ClearClientPolicy(component); }
  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) override {
    return store_.ClientPolicy(component);
  }
  std::vector<core::device::EnrolledDevice> Fleet() override;
  Status SetClientPolicy(const core::device::ClientPolicy& policy) override { return store_.SetClientPolicy(policy); }

 private:
  ClientPolicyStore& store_;
  const port::DeviceLookup& devices_;
};

}  // namespace kovrin::adapter::repo
