// Builds the client and phone API (the outer chain and the four route
// families) and mounts the families' routes with their stand-ins.
#include "gateway/native_api.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "adapter/castore/hub.h"
#include "adapter/cluster/root_guard.h"
#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/router.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/push/push_route.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/web_session_store.h"
#include "adapter/updatecheck/checker.h"
#include "admin/devices.h"
#include "admin/inventory.h"
#include "admin/signers.h"
#include "admin/system.h"
#include "core/device/client_policy.h"
#include "enroll/enroll.h"
#include "freeze/freeze.h"
#include "gateway/hooks.h"
#include "gateway/server.h"
#include "gateway/web_api.h"
#include "gatewaykey/gatewaykey.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/ca_signer.h"
#include "port/web_sessions.h"
#include "redis/client.h"

namespace kovrin::gateway {

// The exclusive lock waits for the CA-ready tasks now running; those that come later find the gate
// closed and do nothing. This body runs before any member is destroyed, so the operator family is
// still whole while a task finishes. The tasks share ownership of the gate, so they can still test
// it after the parts are gone.
NativeAPIParts::~NativeAPIParts() {
  std::unique_lock lock(ca_ready->mu);
  ca_ready->open = false;
}

// Builds the API from parts the gateway already holds. They are dereferenced without a test, so
// the registries, orchestrator, ledger, push route, notifier, admin services, CA hub and browser
// API must all exist before this runs. Within it, the nonce guard comes before the outer chain and
// the notices before the client and phone families, because those take references to them. No
// route is reachable until MountNativeRoutes has run.
Status GatewayServer::BuildNativeAPI() {
  native_ = std::make_unique<NativeAPIParts>();
  NativeAPIParts& n = *native_;
  // With Redis the spent nonces live outside this process; without it they go to the
  // browser-session store. That store is passed as a bare pointer and must outlive the guard.
  n.nonces =
      redis_ ? adapter::state::NewRedisNonceGuard(*redis_) : adapter::state::NewSessionNonceGuard(web_store_.get());

  // A configured version wins over the built-in one; this is the version the views report.
  const std::string gateway_version = cfg_.Version.empty() ? std::string(kVersion) : cfg_.Version;
  port::ClientPolicyConsole& client_policy =
      client_policy_ ? static_cast<port::ClientPolicyConsole&>(*client_policy_) : n.no_client_policy;
  // The chain gets the same `n.clients` as the views below: it writes the tally and they read it.
  // A second registry in either place would leave the views showing an empty tally.
  n.outer = std::make_unique<api::outer::Chain>(api::outer::Config{.DownloadURL = cfg_.ClientPolicyDownloadURL},
                                                api::outer::Deps{.signers = *signers_,
                                                                 .devices = *devices_,
                                                                 .nonces = *n.nonces,
                                                                 .client_policy = client_policy,
                                                                 .clients = n.clients,
                                                                 .logger = log_});
  // Held in the parts, not in a family, because the client and phone families share it. It is
  // declared before both and so is destroyed after them.
  n.notices = std::make_unique<api::common::AdminNotices>(*notifier_, *push_route_, *signers_);
  // Several ports here are one object seen through different interfaces: the orchestrator serves
  // approvals and rules, the push route serves relay and push. `RelayOperator` is fixed at this
  // point, so the relay console must already have been built or left out.
  n.views = std::make_unique<api::views::API>(api::views::Config{.SignerEnrollTTL = cfg_.SignerEnrollTTL,
                                                                 .Version = gateway_version,
                                                                 .SIEMURL = cfg_.SIEMPublicURL,
                                                                 .ListenAddr = cfg_.ListenAddr,
                                                                 .TLSCertFile = cfg_.TLSCertFile,
                                                                 .TLSKeyFile = cfg_.TLSKeyFile,
                                                                 .AutocertDomain = cfg_.AutocertDomain,
                                                                 .RelayOperator = relay_console_ != nullptr},
                                              api::views::Deps{.signers = *signers_,
                                                               .devices = *devices_,
                                                               .servers = *servers_,
                                                               .approvals = *orchestrator_,
                                                               .rules = *orchestrator_,
                                                               .audit = *ledger_,
                                                               .ca = *ca_hub_,
                                                               .freeze = *admin_freeze_,
                                                               .relay = *push_route_,
                                                               .push = *push_route_,
                                                               .updates = *updates_,
                                                               .client_policy = client_policy,
                                                               .changes = *changes_,
                                                               .clients = n.clients,
                                                               .logger = log_});

  n.operators = std::make_unique<api::operators::API>(
      api::operators::Config{.SignerEnrollTTL = cfg_.SignerEnrollTTL},
      api::operators::Deps{.signers = *signers_,
                           .signer_changes = *signer_changes_,
                           .devices = *devices_,
                           .servers = *servers_,
                           .rules = *orchestrator_,
                           .inventory = *admin_inventory_,
                           .freeze = *admin_freeze_,
                           .system = *admin_system_,
                           .notify_console = *notifier_,
                           .archive = archive_reader_ != nullptr ? *archive_reader_ : n.no_archive,
                           .relay_console = relay_console_ ? *relay_console_ : n.no_relay_console,
                           .device_changes = *admin_devices_,
                           .logger = log_});

  n.client = std::make_unique<api::client::API>(api::client::Deps{.signers = *signers_,
                                                                  .devices = *devices_,
                                                                  .servers = *servers_,
                                                                  .engine = *orchestrator_,
                                                                  .device_changes = *admin_devices_,
                                                                  .audit = *ledger_,
                                                                  .freeze = *admin_freeze_,
                                                                  .identity = *gateway_key_,
                                                                  .notices = *n.notices,
                                                                  .logger = log_});

  // Logged at each start while a token is set, and without the token's value. An empty token logs
  // nothing.
  if (!cfg_.ReviewToken.empty()) {
    log_.Warn("review_token_enabled",
              {{"component", "gateway"}, {"note", "a phone that registers with the review token becomes super_admin"}});
  }
  // `web_->actions` is the browser API's own action object, so a phone and a browser run the same
  // actions; the browser API must be built before this point.
  n.phone = std::make_unique<api::phone::API>(api::phone::Config{.SignerEnrollTTL = cfg_.SignerEnrollTTL,
                                                                 .RequireSignedRequests = cfg_.RequireSignedRequests,
                                                                 .ReviewToken = cfg_.ReviewToken,
                                                                 .PublicURL = cfg_.PublicURL},
                                              api::phone::Deps{.signers = *signers_,
                                                               .signer_changes = *signer_changes_,
                                                               .devices = *devices_,
                                                               .engine = *orchestrator_,
                                                               .freeze = *admin_freeze_,
                                                               .sessions = *web_store_,
                                                               .actions = *web_->actions,
                                                               .enroll = *root_gate_,
                                                               .root_guard = *root_guard_,
                                                               .identity = *gateway_key_,
                                                               .notices = *n.notices,
                                                               .logger = log_});
  // Each CA that connects may settle the identity certificates parked or
  // left unverified while none could check them.
  ca_hub_->SetOnCAReady([gate = n.ca_ready, operators = n.operators.get()] {
    // Taken shared, so CAs that connect together do not wait for one another, and held over the
    // whole call. If it were released after the test, the destructor could close the gate and free
    // the operator family while the certificates are being checked.
    std::shared_lock lock(gate->mu);
    if (gate->open) operators->RevalidatePendingIdentityCerts();
  });
  // CA services appear in the client tally beside the workstation clients.
  SetNoteClientName([outer = n.outer.get()](std::string_view name, std::string_view version) {
    outer->NoteClientName(name, version);
  });
  return Ok();
}

// Needs the parts from BuildNativeAPI and an existing mux. The four families write into one book,
// so the order of mounting is free but the final check is not. An error returns at once and leaves
// the routes mounted so far in the mux, so a gateway whose mounting failed must not serve it.
Status GatewayServer::MountNativeRoutes() {
  NativeAPIParts& n = *native_;
  api::common::RouteBook book;
  // Where minimum client versions are off, the overview says so itself.
  std::vector<api::common::Served> views_stand_ins;
  if (!client_policy_) views_stand_ins = n.views->ClientPolicyOff();
  if (auto st = n.views->Routes(*mux_, book, std::move(views_stand_ins)); !st) return st;
  // The relay archive and the relay operator console answer with their hints
  // where this gateway has none.
  std::vector<api::common::Served> operator_stand_ins;
  // This assignment has to come before the loop below, which appends. In the other order it would
  // throw away the relay console's entries.
  if (archive_reader_ == nullptr) operator_stand_ins = n.operators->ArchiveOff();
  if (!relay_console_) {
    for (api::common::Served& s : n.operators->RelayConsoleOff()) operator_stand_ins.push_back(std::move(s));
  }
  if (auto st = n.operators->Routes(*mux_, book, std::move(operator_stand_ins)); !st) return st;
  if (auto st = n.client->Routes(*mux_, book); !st) return st;
  if (auto st = n.phone->Routes(*mux_, book); !st) return st;
  // Complete only now, after the last family has recorded its routes; asked any earlier, the book
  // would lack those still to come.
  return book.CheckComplete();
}

// Puts the outer chain in front of `next`. The chain is reached through `native_` without a test,
// so BuildNativeAPI must have succeeded first.
adapter::httpapi::Handler GatewayServer::NativeChain(adapter::httpapi::Handler next) {
  return native_->outer->Wrap(std::move(next));
}

}  // namespace kovrin::gateway
