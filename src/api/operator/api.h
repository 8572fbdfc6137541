// The admins' and operators' side of the client and phone API, the routes of
// the route table (api/common/routes.cpp) tagged Family::kOperator, one
// handler set per resource: signers and their identity certificates
// (signers.h), enrolled devices (devices.h), the server inventory
// (servers.h), access rules (rules.h), server groups (groups.h), admin roles
// (roles.h), the freeze switches and diagnostic reports (freeze.h), and the
// team channels, the relay archive and the relay operator console (links.h).
//
// One API serves the whole process and is shared by every request task. It
// holds no state of its own but the memory of dangling server ids; its
// collaborators lock themselves.
#pragma once

#include <string_view>
#include <vector>

#include "api/common/family_routes.h"
#include "api/operator/devices.h"
#include "api/operator/family.h"
#include "api/operator/freeze.h"
#include "api/operator/groups.h"
#include "api/operator/links.h"
#include "api/operator/roles.h"
#include "api/operator/rules.h"
#include "api/operator/servers.h"
#include "api/operator/signers.h"
#include "core/server/server.h"

namespace kovrin::api::operators {

class API final : public api::common::FamilyRoutes {
 public:
  API(Config cfg, Deps deps);

  // The handlers of the family's rows, by pattern (Routes mounts them).
  std::vector<Served> Handlers() override;

  // Stand-in handlers for a gateway without the collaborator named (links.h).
  std::vector<Served> NotifyConsoleOff() const { return links_.NotifyConsoleOff(); }
  std::vector<Served> ArchiveOff() const { return links_.ArchiveOff(); }
  std::vector<Served> RelayConsoleOff() const { return links_.RelayConsoleOff(); }

  // The servers and groups a device may see (family.h).
  std::vector<core::server::Server> ServersForDevice(std::string_view device_id) const {
    return family_.ServersForDevice(device_id);
  }
  std::vector<core::server::ServerGroup> GroupsForDevice(std::string_view device_id) const {
    return family_.GroupsForDevice(device_id);
  }
  // The CA link's CA-ready hook (signers.h).
  void RevalidatePendingIdentityCerts() { signers_.RevalidatePendingIdentityCerts(); }

 private:
  Family family_;
  SignerRoutes signers_{family_};
  DeviceRoutes devices_{family_};
  ServerRoutes servers_{family_};
  RuleRoutes rules_{family_};
  GroupRoutes groups_{family_};
  RoleRoutes roles_{family_};
  FreezeRoutes freeze_{family_};
  LinkRoutes links_{family_};
};

}  // namespace kovrin::api::operators
