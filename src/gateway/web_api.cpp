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
#include "freeze/freeze.h"
#include "gateway/hooks.h"
#include "gateway/push_route.h"
#include "gateway/relay_enroller.h"
#include "gateway/server.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/web_sessions.h"

namespace kovrin::gateway {

void GatewayServer::BuildActionCatalogue() {
  web_ = std::make_unique<WebAPIParts>();
  webadmin::Deps ad;
  ad.Signers = signers_.get();
  ad.Devices = devices_.get();
  ad.Servers = servers_.get();
  ad.Records = store_.get();
  ad.Rules = orchestrator_.get();
  ad.Freeze = freeze_.get();
  ad.Audit = web_audit_.get();
  ad.Net = net_granter_.get();
  ad.Notify = notifier_.get();
  ad.ClientPolicy = client_policy_.get();
  ad.Announce = notifier_.get();
  ad.Relay = relay_enroller_.get();
  web_->actions = std::make_unique<webadmin::Service>(std::move(ad));
}

Status GatewayServer::BuildWebAPI() {
  namespace web = adapter::httpapi::web;

  web::Config c;
  c.Enabled = web_cfg_.enabled;
  c.LoginTTL = web_cfg_.login_ttl;
  c.SessionTTL = web_cfg_.session_ttl;
  c.RequirePoP = web_cfg_.require_pop;
  c.AllowedOrigins = web_cfg_.allowed_origins;
  c.PublicURL = cfg_.PublicURL;
  c.SignerEnrollTTL = cfg_.SignerEnrollTTL;

  web::Deps d;
  d.sessions = web_store_.get();
  d.actions = web_->actions.get();
  d.signers = signers_.get();
  d.devices = devices_.get();
  d.servers = servers_.get();
  d.rules = orchestrator_.get();
  d.audit = ledger_.get();
  d.freeze = freeze_.get();
  d.updates = updates_.get();
  d.notify = notifier_.get();
  d.notify_console = notifier_.get();
  d.client_policy = client_policy_.get();
  d.changes = changes_.get();
  d.push = push_route_.get();
  d.logger = log_;
  web_->api = web::New(std::move(c), std::move(d));
  return Ok();
}

Status GatewayServer::MountWebRoutes() { return web_->api->Routes(*mux_); }

}  // namespace kovrin::gateway
