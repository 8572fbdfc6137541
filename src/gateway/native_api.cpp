// Builds the client and phone API and mounts its routes and middlewares.
#include "gateway/native_api.h"

#include <utility>

#include "adapter/castore/hub.h"
#include "adapter/httpapi/router.h"
#include "adapter/state/web_session_store.h"
#include "port/ca_signer.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/updatecheck/checker.h"
#include "core/device/client_policy.h"
#include "enroll/enroll.h"
#include "freeze/freeze.h"
#include "gateway/server.h"
#include "gatewaykey/gatewaykey.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/web_sessions.h"
#include "redis/client.h"

namespace kovrin::gateway {
namespace {

// The console's view of the policy store: the policies, and the overview of
// the enrolled devices against them with the newest released versions.
class ClientPolicyAdmin final : public port::ClientPolicyConsole {
 public:
  ClientPolicyAdmin(adapter::repo::ClientPolicyStore& store, const port::DeviceLookup& devices,
                    const adapter::updatecheck::Checker* releases)
      : store_(store), devices_(devices), releases_(releases) {}

  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) override {
    return store_.ClientPolicy(component);
  }
  Status SetClientPolicy(const core::device::ClientPolicy& p) override { return store_.SetClientPolicy(p); }
  Status ClearClientPolicy(std::string_view component) override { return store_.ClearClientPolicy(component); }
  core::device::ClientPolicyOverview ClientPolicyOverview(Time now) override {
    std::vector<core::device::EnrolledDevice> fleet;
    for (const auto& d : devices_.List()) {
      if (d) fleet.push_back(*d);
    }
    auto o = core::device::OverviewClientPolicies(
        [this](std::string_view c) { return store_.ClientPolicy(c); }, fleet, now);
    if (releases_ != nullptr) {
      for (auto& c : o.Components) c.Latest = releases_->Released(c.Component);
    }
    return o;
  }

 private:
  adapter::repo::ClientPolicyStore& store_;
  const port::DeviceLookup& devices_;
  const adapter::updatecheck::Checker* releases_;
};

}  // namespace

Status GatewayServer::BuildNativeAPI() {
  namespace native = adapter::httpapi::native;
  native_ = std::make_unique<NativeAPIParts>();
  NativeAPIParts& n = *native_;
  n.freeze = std::make_unique<native::ManagerFreezeState>(*freeze_);
  if (cfg_.ClientPolicyDisabled) {
    log_.Warn("client_policy_disabled",
              {{"component", "gateway"}, {"note", "minimum client versions are not enforced and cannot be changed"}});
  } else {
    auto store = adapter::repo::NewClientPolicyStore(*db_);
    if (!store) return store.error();
    n.policy_store = std::move(*store);
    n.policy_console = std::make_unique<ClientPolicyAdmin>(*n.policy_store, *devices_, updates_.get());
  }
  if (redis_) n.nonces = native::NewRedisNonceGuard(*redis_);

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
  c.DownloadURL = cfg_.ClientPolicyDownloadURL;

  native::Deps d;
  d.signers = signers_.get();
  d.devices = devices_.get();
  d.servers = servers_.get();
  d.approvals = orchestrator_.get();
  d.rules = orchestrator_.get();
  d.records = store_.get();
  d.enroll = root_gate_.get();
  d.ca = ca_hub_.get();
  d.identity = gateway_key_.get();
  d.freeze = n.freeze.get();
  d.audit = ledger_.get();
  d.sessions = web_store_.get();
  d.updates = updates_.get();
  d.client_policy = n.policy_console.get();
  d.nonces = n.nonces.get();
  d.logger = log_;
  n.api = native::New(std::move(c), std::move(d));
  n.api->SetCertValidator(ca_hub_.get());
  // CA services appear in the client tally beside the workstation clients.
  ca_hub_->SetOnCASighting([api = n.api.get()](std::string version) { api->NoteClientName("ca-service", version); });
  return Ok();
}

Status GatewayServer::MountNativeRoutes() { return native_->api->Routes(*mux_); }

adapter::httpapi::Handler GatewayServer::NativeChain(adapter::httpapi::Handler next) {
  auto& api = *native_->api;
  return api.WithRequestSig(api.WithClientTally(api.WithClientPolicy(std::move(next))));
}

}  // namespace kovrin::gateway
