// The client and phone API assembled for tests and benchmarks as the gateway
// assembles it: the outer chain and every family of the route table, built on
// the collaborators a test gives and, for each it leaves out, a stand-in of
// this helper's own (what the gateway's configuration can leave out gets the
// same stand-in the gateway gives it, and its routes the same stand-in
// answers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/httpapi/hold_gate.h"
#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "api/client/api.h"
#include "api/common/admin_notices.h"
#include "api/common/clients.h"
#include "api/operator/api.h"
#include "api/outer/chain.h"
#include "api/phone/api.h"
#include "api/views/api.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/admin_devices.h"
#include "port/admin_inventory.h"
#include "port/admin_signers.h"
#include "port/admin_system.h"
#include "port/approvals.h"
#include "port/archive_reader.h"
#include "port/audit_log.h"
#include "port/ca_link.h"
#include "port/cert_validator.h"
#include "port/change_tracker.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/freeze_state.h"
#include "port/nonce_guard.h"
#include "port/notifier.h"
#include "port/notify_console.h"
#include "port/payload_signer.h"
#include "port/push_sender.h"
#include "port/record_writes.h"
#include "port/relay_console.h"
#include "port/relay_status.h"
#include "port/root_enrollment.h"
#include "port/root_guard.h"
#include "port/servers.h"
#include "port/signers.h"
#include "port/units.h"
#include "port/update_checker.h"
#include "port/web_actions.h"
#include "port/web_sessions.h"
#include "support/device_changes_kit.h"
#include "support/fake_units.h"

namespace kovrin::testing {

// The settings of every family.
struct FamilyConfig {
  Duration SignerEnrollTTL;
  bool RequireSignedRequests = false;
  std::string ReviewToken;  // secret
  std::string Version;
  std::string SIEMURL;
  std::string ListenAddr;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string AutocertDomain;
  std::string PublicURL;
  std::string DownloadURL;  // empty: the default download page
};

// The collaborators; each outlives the families. nullptr: left out.
struct FamilyParts {
  port::SignerCRUD* signers = nullptr;  // none: an empty registry of the helper's own
  // none: the admin changes of signers (admin::Signers) of the helper's own,
  // on `units` and its own lane; then `signers` must also be a
  // port::SignerSync (adapter::repo::SignerRegistry is).
  port::SignerChanges* signer_changes = nullptr;
  // The units of the helper's signer and inventory changes; none: in-memory
  // units of the helper's own over `audit`.
  FakeUnits* units = nullptr;
  port::DeviceCRUD* devices = nullptr;  // none: an empty registry
  port::ServerCRUD* servers = nullptr;  // none: an empty registry
  port::Approvals* approvals = nullptr;  // none: an engine that holds nothing
  port::RuleReader* rules = nullptr;  // none: `approvals`' rules
  // none: the helper's own, made on `units` (for a `servers` that is also a
  // port::ServerSync, as the registry is) with `clock` and random ids
  port::InventoryChanges* inventory = nullptr;
  port::RecordWrites* writes = nullptr;  // none: the registries' records stand for the rows
  // none: the helper's own (device_changes_kit.h), on `devices` (which must
  // then also be a port::DeviceSync, as the registries are), `signers`,
  // `audit`, `writes`, `cert_validator` and `identity`
  port::DeviceChanges* device_changes = nullptr;
  port::PushSender* push = nullptr;  // none: port::NoPushSender
  port::RelayStatus* relay = nullptr;  // none: direct push only
  bool relay_operator = false;  // what the server view says of the relay operator console
  port::Notifier* notify = nullptr;  // none: port::NoNotifier
  port::RootEnrollment* enroll = nullptr;  // none: a root exists, no token honoured
  port::CALink* ca = nullptr;  // none: no CA connected
  // none: a key of the helper's own, and the two key routes answer 503
  const port::PayloadSigner* identity = nullptr;
  port::FreezeState* freeze = nullptr;  // none: never frozen
  // none: the system's admin changes on `freeze`, whose units the helper's
  // stand-in refuses (no database), so every change answers 500
  port::AdminSystem* system = nullptr;
  port::AuditLog* audit = nullptr;  // none: an in-memory ledger of the helper's own
  port::WebSessions* sessions = nullptr;  // none: a browser-session store of its own
  port::UpdateChecker* updates = nullptr;  // none: port::NoUpdateChecker
  port::NotifyConsole* notify_console = nullptr;  // none: the channel routes answer 501
  port::ClientPolicyConsole* client_policy = nullptr;  // none: minimum versions off
  port::WebActions* actions = nullptr;  // none: port::NoWebActions; the phone-proposed changes answer 501
  port::ArchiveReader* archive = nullptr;  // none: 404 with its hint
  port::RelayConsole* relay_console = nullptr;  // none: 404 with its hint
  port::ChangeTracker* changes = nullptr;  // none: the change feed answers 503
  Duration change_hold;
  adapter::httpapi::HoldGate* holds = nullptr;  // none: the process's one gate
  port::NonceGuard* nonces = nullptr;  // none: every signed request is a replay
  const Clock* clock = nullptr;  // none: the system clock
  port::RootGuard* root_guard = nullptr;  // none: a guard that is always free
  port::CertValidator* cert_validator = nullptr;  // none: no CA can be asked
  api::common::ClientRegistry* clients = nullptr;  // none: a tally of the helper's own
  std::optional<logging::Logger> logger;  // none: the default logger
};

class Families {
 public:
  Families(FamilyConfig cfg, FamilyParts parts);
  ~Families();
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  // Every family's routes on `router`, and the check that each row of the
  // table is served once.
  [[nodiscard]] Status Routes(adapter::httpapi::Router& router);
  // `next` behind the outer chain, as the process puts its router.
  adapter::httpapi::Handler Chain(adapter::httpapi::Handler next);

  api::outer::Chain& outer() { return *outer_; }
  api::views::API& views() { return *views_; }
  api::operators::API& operators() { return *operators_; }
  api::client::API& client() { return *client_; }
  api::phone::API& phone() { return *phone_; }
  // The helper's own device changes; null when the test gave its own.
  DeviceChangesKit* device_kit() { return device_kit_.get(); }

 private:
  struct Own;
  std::unique_ptr<Own> own_;  // the stand-ins; first: outlives the families
  std::unique_ptr<api::common::AdminNotices> notices_;
  std::unique_ptr<DeviceChangesKit> device_kit_;
  std::unique_ptr<api::outer::Chain> outer_;
  std::unique_ptr<api::views::API> views_;
  std::vector<api::common::Served> views_stand_ins_;
  std::unique_ptr<api::operators::API> operators_;
  std::vector<api::common::Served> operator_stand_ins_;
  std::unique_ptr<api::client::API> client_;
  std::vector<api::common::Served> client_stand_ins_;
  std::unique_ptr<api::phone::API> phone_;
  std::vector<api::common::Served> phone_stand_ins_;
};

}  // namespace kovrin::testing
