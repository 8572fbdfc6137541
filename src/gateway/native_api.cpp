// Builds the client and phone API and mounts its routes and middlewares.
#include "gateway/native_api.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "adapter/castore/hub.h"
#include "adapter/httpapi/router.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/web_session_store.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/updatecheck/checker.h"
#include "core/device/client_policy.h"
#include "enroll/enroll.h"
#include "freeze/freeze.h"
#include "gateway/server.h"
#include "gateway/web_api.h"
#include "adapter/cluster/tracker.h"
#include "gatewaykey/gatewaykey.h"
#include "ledger/ledger.h"
#include "gateway/hooks.h"
#include "adapter/cluster/root_guard.h"
#include "adapter/notify/dispatcher.h"
#include "gateway/push_route.h"
#include "orchestrator/orchestrator.h"
#include "port/ca_signer.h"
#include "port/web_sessions.h"
#include "redis/client.h"

namespace kovrin::gateway {

NativeAPIParts::~NativeAPIParts() {
  std::unique_lock lock(ca_ready->mu);
  ca_ready->open = false;
}

Status GatewayServer::BuildNativeAPI() {
  namespace native = api::native;
  native_ = std::make_unique<NativeAPIParts>();
  NativeAPIParts& n = *native_;
  n.freeze = std::make_unique<ManagerFreezeState>(*freeze_);
  n.nonces = redis_ ? adapter::state::NewRedisNonceGuard(*redis_) : adapter::state::NewSessionNonceGuard(web_store_.get());

  native::Config c;
  c.SignerEnrollTTL = cfg_.SignerEnrollTTL;
  c.RequireSignedRequests = cfg_.RequireSignedRequests;
  c.ReviewToken = cfg_.ReviewToken;
  c.Version = cfg_.Version.empty() ? std::string(kVersion) : cfg_.Version;
  c.SIEMURL = cfg_.SIEMPublicURL;
  c.ListenAddr = cfg_.ListenAddr;
  c.TLSCertFile = cfg_.TLSCertFile;
  c.TLSKeyFile = cfg_.TLSKeyFile;
  c.AutocertDomain = cfg_.AutocertDomain;
  c.PublicURL = cfg_.PublicURL;

  port::ClientPolicyConsole& client_policy =
      client_policy_ ? static_cast<port::ClientPolicyConsole&>(*client_policy_) : n.no_client_policy;
  n.outer = std::make_unique<api::outer::Chain>(api::outer::Config{.DownloadURL = cfg_.ClientPolicyDownloadURL},
                                                api::outer::Deps{.signers = *signers_,
                                                                 .devices = *devices_,
                                                                 .nonces = *n.nonces,
                                                                 .client_policy = client_policy,
                                                                 .clients = n.clients,
                                                                 .logger = log_});
  n.notices = std::make_unique<api::common::AdminNotices>(*notifier_, *push_route_, *signers_);
  n.views = std::make_unique<api::views::API>(api::views::Config{.SignerEnrollTTL = cfg_.SignerEnrollTTL,
                                                                 .Version = c.Version,
                                                                 .SIEMURL = c.SIEMURL,
                                                                 .ListenAddr = c.ListenAddr,
                                                                 .TLSCertFile = c.TLSCertFile,
                                                                 .TLSKeyFile = c.TLSKeyFile,
                                                                 .AutocertDomain = c.AutocertDomain,
                                                                 .RelayOperator = relay_console_ != nullptr},
                                              api::views::Deps{.signers = *signers_,
                                                               .devices = *devices_,
                                                               .servers = *servers_,
                                                               .approvals = *orchestrator_,
                                                               .rules = *orchestrator_,
                                                               .audit = *ledger_,
                                                               .ca = *ca_hub_,
                                                               .freeze = *n.freeze,
                                                               .relay = *push_route_,
                                                               .push = *push_route_,
                                                               .updates = *updates_,
                                                               .client_policy = client_policy,
                                                               .changes = *changes_,
                                                               .clients = n.clients,
                                                               .logger = log_});

  native::Deps d;
  d.signers = signers_.get();
  d.devices = devices_.get();
  d.servers = servers_.get();
  d.approvals = orchestrator_.get();
  d.rules = orchestrator_.get();
  d.records = store_.get();
  d.push = push_route_.get();
  d.relay = push_route_.get();
  d.relay_operator = relay_console_ != nullptr;
  d.relay_console = relay_console_.get();
  d.archive = archive_reader_;
  d.notify_console = notifier_.get();
  d.actions = web_->actions.get();
  d.changes = changes_.get();
  d.enroll = root_gate_.get();
  d.ca = ca_hub_.get();
  d.identity = gateway_key_.get();
  d.freeze = n.freeze.get();
  d.audit = ledger_.get();
  d.sessions = web_store_.get();
  d.updates = updates_.get();
  d.client_policy = client_policy_.get();
  d.clients = &n.clients;
  d.notices = n.notices.get();
  d.logger = log_;
  d.root_guard = root_guard_.get();
  d.notify = notifier_.get();
  if (!c.ReviewToken.empty()) {
    log_.Warn("review_token_enabled",
              {{"component", "gateway"}, {"note", "a phone that registers with the review token becomes super_admin"}});
  }
  n.api = native::New(std::move(c), std::move(d));
  n.api->SetCertValidator(ca_hub_.get());
  // Each CA that connects may settle the identity certificates parked or
  // left unverified while none could check them.
  ca_hub_->SetOnCAReady([gate = n.ca_ready, api = n.api.get()] {
    std::shared_lock lock(gate->mu);
    if (gate->open) api->RevalidatePendingIdentityCerts();
  });
  // CA services appear in the client tally beside the workstation clients.
  SetNoteClientName([outer = n.outer.get()](std::string_view name, std::string_view version) {
    outer->NoteClientName(name, version);
  });
  return Ok();
}

Status GatewayServer::MountNativeRoutes() {
  NativeAPIParts& n = *native_;
  api::common::RouteBook book;
  // Where minimum client versions are off, the overview says so itself.
  std::vector<api::common::Served> views_stand_ins;
  if (!client_policy_) views_stand_ins = n.views->ClientPolicyOff();
  if (auto st = n.views->Routes(*mux_, book, std::move(views_stand_ins)); !st) return st;
  if (auto st = n.api->Routes(*mux_, book); !st) return st;
  return book.CheckComplete();
}

adapter::httpapi::Handler GatewayServer::NativeChain(adapter::httpapi::Handler next) {
  return native_->outer->Wrap(std::move(next));
}

}  // namespace kovrin::gateway
