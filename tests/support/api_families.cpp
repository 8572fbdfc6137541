#include "support/api_families.h"

#include <utility>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/web_session_store.h"

namespace kovrin::testing {
namespace {

// Never frozen; a freeze is taken and nothing changes.
class NeverFrozen final : public port::FreezeState {
 public:
  bool IsFrozen() const override { return false; }
  bool IsHardFrozen() const override { return false; }
  freeze::State State() const override { return freeze::State::kNormal; }
  Status TriggerSoftFreeze(std::string_view, std::string_view) override { return Ok(); }
  Status Unfreeze(std::string_view, std::string_view) override { return Error("system is not frozen"); }
};

}  // namespace

struct Families::Own {
  explicit Own(const Clock& clock) : signers(clock), devices(clock), sessions(clock) {}
  adapter::repo::SignerRegistry signers;
  adapter::repo::EnrolledDeviceRegistry devices;
  adapter::repo::ServerRegistry servers;
  adapter::state::WebSessionStore sessions;
  NeverFrozen freeze;
  port::NoPushSender push;
  port::NoNotifier notify;
  port::NoNonceGuard nonces;
  port::NoClientPolicyConsole client_policy;
  api::common::ClientRegistry clients;
};

Families::Families(FamilyConfig cfg, FamilyParts p) {
  const Clock& clock = p.clock != nullptr ? *p.clock : base::SystemClock();
  own_ = std::make_unique<Own>(clock);
  if (p.signers == nullptr) p.signers = &own_->signers;
  if (p.devices == nullptr) p.devices = &own_->devices;
  if (p.servers == nullptr) p.servers = &own_->servers;
  if (p.sessions == nullptr) p.sessions = &own_->sessions;
  if (p.freeze == nullptr) p.freeze = &own_->freeze;
  if (p.push == nullptr) p.push = &own_->push;
  if (p.notify == nullptr) p.notify = &own_->notify;
  if (p.clients == nullptr) p.clients = &own_->clients;
  const logging::Logger log = p.logger ? *p.logger : logging::Default();

  notices_ = std::make_unique<api::common::AdminNotices>(*p.notify, *p.push, *p.signers);
  outer_ = std::make_unique<api::outer::Chain>(
      api::outer::Config{.DownloadURL = cfg.DownloadURL},
      api::outer::Deps{.signers = *p.signers,
                       .devices = *p.devices,
                       .nonces = p.nonces != nullptr ? *p.nonces : own_->nonces,
                       .client_policy = p.client_policy != nullptr ? *p.client_policy : own_->client_policy,
                       .clients = *p.clients,
                       .clock = clock,
                       .logger = log});

  api::native::Config c;
  c.SignerEnrollTTL = cfg.SignerEnrollTTL;
  c.RequireSignedRequests = cfg.RequireSignedRequests;
  c.ReviewToken = cfg.ReviewToken;
  c.Version = cfg.Version;
  c.SIEMURL = cfg.SIEMURL;
  c.ListenAddr = cfg.ListenAddr;
  c.TLSCertFile = cfg.TLSCertFile;
  c.TLSKeyFile = cfg.TLSKeyFile;
  c.AutocertDomain = cfg.AutocertDomain;
  c.PublicURL = cfg.PublicURL;
  api::native::Deps d;
  d.signers = p.signers;
  d.devices = p.devices;
  d.servers = p.servers;
  d.approvals = p.approvals;
  d.rules = p.rules;
  d.records = p.records;
  d.push = p.push;
  d.relay = p.relay;
  d.relay_operator = p.relay_operator;
  d.notify = p.notify;
  d.enroll = p.enroll;
  d.ca = p.ca;
  d.identity = p.identity;
  d.freeze = p.freeze;
  d.audit = p.audit;
  d.sessions = p.sessions;
  d.updates = p.updates;
  d.notify_console = p.notify_console;
  d.client_policy = p.client_policy;
  d.actions = p.actions;
  d.archive = p.archive;
  d.relay_console = p.relay_console;
  d.changes = p.changes;
  d.change_hold = p.change_hold;
  d.holds = p.holds;
  d.clients = p.clients;
  d.notices = notices_.get();
  d.clock = &clock;
  d.root_guard = p.root_guard;
  d.logger = log;
  native_ = api::native::New(std::move(c), std::move(d));
  native_->SetCertValidator(p.cert_validator);
}

Families::~Families() = default;

Status Families::Routes(adapter::httpapi::Router& router) { return native_->Routes(router); }

adapter::httpapi::Handler Families::Chain(adapter::httpapi::Handler next) { return outer_->Wrap(std::move(next)); }

}  // namespace kovrin::testing
