// Builds the action catalogue, which both APIs propose and approve through,
// and the browser console API, and mounts the console's routes.
#include "gateway/web_api.h"

#include <utility>

#include "adapter/cluster/tracker.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/updatecheck/checker.h"
#include "admin/devices.h"
#include "admin/inventory.h"
#include "admin/signers.h"
#include "admin/system.h"
#include "freeze/freeze.h"
#include "gateway/hooks.h"
#include "adapter/push/push_route.h"
#include "adapter/push/relay_enroller.h"
#include "gateway/server.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/web_sessions.h"

namespace kovrin::gateway {

// Must run before BuildWebAPI and MountWebRoutes, which both reach through web_. The Deps gets
// plain pointers from .get(), which carry no ownership, so the members they come from have to be
// set by now and must outlive the catalogue. client_policy_ is the one that may be null, as the
// other two methods test for it.
void GatewayServer::BuildActionCatalogue() {
  // Assigning here destroys an earlier WebAPIParts, and with it an api already built on it, so
  // this belongs at start-up and not in a reload.
  web_ = std::make_unique<WebAPIParts>();
  webadmin::Deps ad;
  ad.Signers = signers_.get();
  ad.SignerChanges = signer_changes_.get();
  ad.DeviceChanges = admin_devices_.get();
  ad.Servers = servers_.get();
  ad.Inventory = admin_inventory_.get();
  ad.System = admin_system_.get();
  ad.ClientPolicy = client_policy_.get();
  // A logger given in the configuration wins over the gateway's own log_.
  ad.Log = cfg_.Logger ? *cfg_.Logger : log_;
  web_->actions = std::make_unique<webadmin::Service>(std::move(ad));
}

// Every dependency below is passed by dereferencing a member, so each of them has to exist before
// this call, web_->actions included.
Status GatewayServer::BuildWebAPI() {
  namespace console = api::console;

  console::Config c;
  c.Enabled = web_cfg_.enabled;
  c.LoginTTL = web_cfg_.login_ttl;
  c.SessionTTL = web_cfg_.session_ttl;
  c.RequirePoP = web_cfg_.require_pop;
  c.AllowedOrigins = web_cfg_.allowed_origins;
  c.PublicURL = cfg_.PublicURL;
  c.SignerEnrollTTL = cfg_.SignerEnrollTTL;

  port::ClientPolicyConsole& client_policy =
      client_policy_ ? static_cast<port::ClientPolicyConsole&>(*client_policy_) : web_->no_client_policy;
  web_->api = console::New(std::move(c), console::Deps{
                                             .sessions = *web_store_,
                                             .actions = *web_->actions,
                                             .signers = *signers_,
                                             .devices = *devices_,
                                             .servers = *servers_,
                                             .rules = *orchestrator_,
                                             .audit = *ledger_,
                                             .freeze = *freeze_,
                                             .push = *push_route_,
                                             .updates = *updates_,
                                             .notify = *notifier_,
                                             .notify_console = *notifier_,
                                             .client_policy = client_policy,
                                             .changes = *changes_,
                                             .logger = log_,
                                         });
  return Ok();
}

// Needs the api from BuildWebAPI, and makes its choice by the same null test, so what the console
// announces matches the policy object it was given.
Status GatewayServer::MountWebRoutes() {
  // Where minimum client versions are off, the console's overview says so.
  if (!client_policy_) return web_->api->Routes(*mux_, api::console::API::ClientPolicyOff());
  return web_->api->Routes(*mux_);
}

}  // namespace kovrin::gateway
