// The read-only overviews of the client and phone API, the routes of the
// route table (api/common/routes.cpp) tagged Family::kViews: the admin
// analytics, the two ledger views and the full chain check, the server
// information and health, the client tally and the client-policy overview,
// and the change feed. Nothing here changes a record.
//
// One API serves the whole process and is shared by every request task. It
// holds no state of its own but the chain check in flight; its collaborators
// lock themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/httpapi/hold_gate.h"
#include "api/common/clients.h"
#include "api/common/family_routes.h"
#include "api/views/ledger_check.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/approvals.h"
#include "port/audit_log.h"
#include "port/ca_link.h"
#include "port/change_tracker.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/push_sender.h"
#include "port/relay_status.h"
#include "port/servers.h"
#include "port/update_checker.h"

namespace kovrin::api::views {

using adapter::httpapi::HoldGate;

// Settings, filled by the gateway process from its configuration.
struct Config {
  Duration SignerEnrollTTL;  // the registration window the risk alerts measure
  std::string Version;       // shown by health when not empty
  std::string SIEMURL;       // shown by health, without credentials, when not empty
  // How the server information tells the CA service's address.
  std::string ListenAddr;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string AutocertDomain;
  // Whether this gateway holds the relay operator console ([relay_admin]).
  bool RelayOperator = false;
};

// The collaborators, each owned by the gateway process and outliving the API.
// What the configuration leaves out is the port's stand-in; the route it
// would answer gets the stand-in handler named beside it.
struct Deps {
  port::SignerCRUD& signers;  // the guards touch the last-seen time
  const port::DeviceLookup& devices;
  const port::ServerCRUD& servers;
  port::Approvals& approvals;  // the engine's requests
  const port::RuleReader& rules;
  port::AuditLog& audit;
  port::CALink& ca;
  const port::FreezeState& freeze;
  // How approval pushes leave: the relay's standing, then direct push.
  port::RelayStatus& relay;
  port::PushSender& push;
  port::UpdateChecker& updates;              // NoUpdateChecker: no "update" in the server information
  port::ClientPolicyConsole& client_policy;  // NoClientPolicyConsole: ClientPolicyOff()
  port::ChangeTracker& changes;              // NoChangeTracker: ChangeFeedOff()
  // The client tally the outer chain fills.
  const api::common::ClientRegistry& clients;
  // How long the change feed holds a request; zero: 20 s.
  Duration change_hold;
  // The bound on parked polls.
  HoldGate& holds = adapter::httpapi::ProcessHolds();
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

class API final : public api::common::FamilyRoutes {
 public:
  API(Config cfg, Deps deps);
  // The handlers of the family's rows, by pattern (Routes mounts them).
  std::vector<Served> Handlers() override;

  // Stand-in handlers for a gateway without the collaborator named.
  // The change tracker: 503 "changes tracker not available" for every call.
  std::vector<Served> ChangeFeedOff() const;
  // Minimum client versions switched off: the admin checks of the overview,
  // then api::common::ClientPolicyOff().
  std::vector<Served> ClientPolicyOff() const;

  // Admin analytics (analytics.cpp).
  Response AnalyticsSummary(Request& req);
  Response AnalyticsApprovalTimeline(Request& req);
  Response AnalyticsRiskAlerts(Request& req);
  Response AnalyticsTopAccess(Request& req);
  // The ledger views and the chain check (ledger.cpp).
  Response AdminLogs(Request& req);
  Response ApprovalLogs(Request& req);
  Response ValidateLedger(Request& req);
  // Server information and health (server.cpp).
  Response ServerInfo(Request& req);
  Response Health(Request& req);
  // The client tally, the policy overview and the change feed (api.cpp).
  Response AdminClients(Request& req);
  Response ClientPolicyOverview(Request& req);
  Response Changes(Request& req);

  // How approval pushes leave this gateway: "relay", "apns" or "off".
  std::string PushRoute() const;
  // The one chain walk in flight, shared by every caller that arrives during it.
  LedgerCheck& ledger_check() { return ledger_check_; }

 private:
  Config cfg_;
  Deps deps_;
  LedgerCheck ledger_check_;
};

}  // namespace kovrin::api::views
