// The push assembly: the sender the configuration (or a stored enrolment)
// asks for, the push route in front of it, the relay enroller and the relay
// credential; the relay's tasks start with serving.
#include <utility>

#include "adapter/push/apns.h"
#include "adapter/push/audit_key.h"
#include "adapter/push/push_route.h"
#include "adapter/push/relay.h"
#include "adapter/push/relay_admin.h"
#include "adapter/push/relay_enroller.h"
#include "adapter/relaypending/checker.h"
#include "adapter/repo/signer_registry.h"
#include "admin/signers.h"
#include "gateway/server.h"
#include "port/payload_signer.h"
#include "orchestrator/orchestrator.h"

namespace kovrin::gateway {
namespace {

// `AppleSettings` is true as soon as one of the three fields is set, so a lone topic is enough.
// `SharedCluster` follows from a Redis address being configured, not from a connection to it.
adapter::push::RelaySettings RelaySettingsOf(const Config& cfg) {
  return {.URL = cfg.PushRelayURL,
          .AuthToken = cfg.PushRelayAuthToken,
          .CACert = cfg.PushRelayCACert,
          .CustomerID = cfg.PushRelayCustomerID,
          .TokenPath = cfg.PushRelayTokenPath,
          .DefaultURL = cfg.DefaultRelayURL,
          .PublicURL = cfg.PublicURL,
          .DBPath = cfg.DBPath,
          .AppleSettings = !cfg.APNsTeamID.empty() || !cfg.APNsKeyID.empty() || !cfg.APNsTopic.empty(),
          .SharedCluster = !cfg.RedisAddr.empty()};
}

}  // namespace

// Puts one sender behind the push route: the relay when a relay address is known, else the direct
// one. The enroller is built in both cases, since it can replace the sender later. The signer
// registry and the gateway key must exist already.
Status GatewayServer::BuildPushRoute() {
  namespace push = adapter::push;
  const logging::Logger push_log = log_.With({{"component", "push_relay"}});
  // A relay named in the configuration file is not the phone's to remove.
  const bool relay_configured = !cfg_.PushRelayURL.empty();
  // A stored enrolment can supply an address the configuration lacks. That is why
  // `relay_configured` looks at `cfg_` and not at this result.
  const push::RelaySettings relay_cfg = push::WithStoredRelayEnrollment(RelaySettingsOf(cfg_), push_log);

  adapter::repo::SignerRegistry* signers = signers_.get();
  // A dead token is cleared as a change of its signer; the changes exist
  // before serving starts, and no push is sent before.
  push::TokenHook retire = [this](std::string_view token) { OnPushTokenUnregistered(*signer_changes_, token); };
  push::PushKeyLookup push_keys = [signers](std::string_view token) { return signers->PushPubKeyForToken(token); };

  push_route_ = std::make_unique<push::PushRoute>();
  std::shared_ptr<push::RelaySender> relay;
  if (!relay_cfg.URL.empty()) {
    auto built = push::NewRelay(relay_cfg.URL, relay_cfg.AuthToken, relay_cfg.CACert);
    if (!built) return built.error().Wrap("init push relay");
    relay = std::move(*built);
    relay->SetOnUnregistered(retire);
    relay->SetPushPubKeyLookup(push_keys);
    // Only a relay with an audit key serves as archive reader. Otherwise `archive_reader_` stays
    // null and MountNativeRoutes mounts the archive's hints.
    if (!cfg_.PushRelayAuditKey.empty()) {
      auto key = push::LoadOrCreateAuditKey(cfg_.PushRelayAuditKey);
      if (!key) return key.error().Wrap("init push relay audit key");
      relay->SetAuditKey(std::move(*key));
      // Kept alive by the push route even after the enroller replaces it.
      archive_reader_ = relay.get();
    }
    relay->SetGatewayKey(gateway_key_.get());
  } else {
    // These settings are read only when neither the configuration nor a stored enrolment names a
    // relay.
    push::SenderOptions o;
    o.TeamID = cfg_.APNsTeamID;
    o.KeyID = cfg_.APNsKeyID;
    o.KeyPath = cfg_.APNsKeyPath;
    o.Topic = cfg_.APNsTopic;
    o.UseSandbox = cfg_.APNsUseSandbox;
    o.Logger = log_;
    auto built = push::New(std::move(o));
    if (!built) return built.error().Wrap("init APNs");
    std::shared_ptr<push::Sender> direct = std::move(*built);
    direct->SetOnUnregistered(retire);
    direct->SetGatewayKey(gateway_key_.get());
    push_route_->DropRelay(std::move(direct));
  }

  push::RelayEnrollerDeps d;
  d.route = push_route_.get();
  d.gateway_key = gateway_key_.get();
  d.push_keys = push_keys;
  d.retire = retire;
  d.logger = log_;
  relay_enroller_ = std::make_unique<push::RelayEnroller>(relay_cfg, std::move(d));
  if (relay) {
    // Taken before `relay` is moved into the route, which leaves that pointer null. The route then
    // keeps the sender alive, so the reference still holds for ResolveToken below.
    push::RelaySender& sender = *relay;
    const bool leavable = !relay_configured;
    // The hook comes from the enroller, so the enroller must be built first. A relay from a stored
    // enrolment gets it; one named in the configuration has `leavable` false and keeps its place.
    if (leavable) sender.SetOnGone(relay_enroller_->GoneHook(&sender));
    push_route_->UseRelay(std::move(relay), relay_cfg.CustomerID, leavable);
    auto start = relay_enroller_->ResolveToken(sender, relay_cfg);
    if (!start) return start.error().Wrap("init push relay credential");
    // Only stored here: the relay's tasks wait until serving starts.
    relay_start_ = std::move(*start);
  }
  return Ok();
}

Status GatewayServer::BuildRelayConsole(port::Notifier* notifier) {
  // Both values are needed. With only one set, the console stays null, with no error and no log
  // line.
  if (!cfg_.RelayAdminURL.empty() && !cfg_.RelayAdminToken.empty()) {
    auto console = adapter::push::NewRelayAdmin(cfg_.RelayAdminURL, cfg_.RelayAdminToken, cfg_.RelayAdminCACert);
    if (!console) return console.error().Wrap("init relay console");
    relay_console_ = std::move(*console);
    log_.Info("relay_console_enabled", {{"component", "relay_console"},
                                        {"url", cfg_.RelayAdminURL},
                                        {"note", "root can approve waiting relay customers from the app"}});
  }
  adapter::relaypending::CheckerOptions o;
  o.logger = log_;
  // Built even without a console; the checker then receives a null console pointer.
  relay_pending_ = std::make_unique<adapter::relaypending::Checker>(relay_console_.get(), signers_.get(),
                                                                     push_route_.get(), std::move(o));
  relay_pending_->SetNotifier(notifier);
  return Ok();
}

}  // namespace kovrin::gateway
