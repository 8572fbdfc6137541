// What the operator family's resource handlers share: the settings and the
// collaborators, the caller and the logger of a request, the CA question
// about an identity certificate, the servers and groups a device may see,
// and the actor of an admin change on a route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/common/family_routes.h"
#include "base/bytes.h"
#include "base/time.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "logging/logging.h"
#include "port/admin.h"
#include "port/admin_devices.h"
#include "port/admin_inventory.h"
#include "port/admin_signers.h"
#include "port/admin_system.h"
#include "port/approvals.h"
#include "port/archive_reader.h"
#include "port/devices.h"
#include "port/notify_console.h"
#include "port/relay_console.h"
#include "port/servers.h"
#include "protocol/messages.h"

namespace kovrin::api::operators {

// Settings, filled by the gateway process from its configuration.
struct Config {
  Duration SignerEnrollTTL;  // how long a pending signer may be approved
};

// The collaborators, each owned by the gateway process and outliving the API.
// What the configuration leaves out is the port's stand-in; the routes it
// would answer get the stand-in handlers named beside it.
struct Deps {
  port::SignerCRUD& signers;
  // The changes of signers and their roles.
  port::SignerChanges& signer_changes;
  port::DeviceCRUD& devices;
  port::ServerCRUD& servers;
  // The rules a device's view of servers and groups follows.
  const port::RuleReader& rules;
  // The changes of servers, server groups and rules.
  port::InventoryChanges& inventory;
  port::FreezeState& freeze;
  // The freeze switches and the diagnostic reports.
  port::AdminSystem& system;
  port::NotifyConsole& notify_console;  // NoNotifyConsole: NotifyConsoleOff()
  port::ArchiveReader& archive;         // NoArchiveReader: ArchiveOff()
  port::RelayConsole& relay_console;    // NoRelayConsole: RelayConsoleOff()
  // The changes of enrolled devices.
  port::DeviceChanges& device_changes;
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

// The family's shared part, owned by the API and outliving every resource's
// handlers. Thread-safe as its collaborators are.
class Family {
 public:
  Family(Config cfg, Deps deps) : cfg(std::move(cfg)), deps(std::move(deps)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const Config cfg;
  const Deps deps;

  // The approved signer named by "X-Device-Key-ID", or nullptr.
  port::SignerPtr Actor(const Request& req) const;
  // The request's logger with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
  // `actor` making an admin change on a route, with the request's logger;
  // its entries carry RouteSignature(actor, now) when `signed_by_role`, else
  // no signature.
  port::AdminActor RouteActor(const Request& req, const core::signer::SignerRecord& actor,
                              bool signed_by_role) const;
  // The answer to a refused or failed change: the status of its kind, its
  // text as the error.
  static Response Refused(const Error& e);
  // 200 {"status": status}: what a delete or a revocation answers.
  static Response Done(std::string_view status);

  // The servers the access rules give the device; server ids a rule names
  // but the registry lacks are left out, each logged once per process as
  // "dangling_rule_skipped".
  std::vector<core::server::Server> ServersForDevice(std::string_view device_id) const;
  // The groups holding at least one of those servers, in registry order.
  std::vector<core::server::ServerGroup> GroupsForDevice(std::string_view device_id) const;
};

}  // namespace kovrin::api::operators
