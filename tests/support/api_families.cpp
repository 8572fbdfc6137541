#include "support/api_families.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/web_session_store.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/system.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "port/record_sync.h"
#include "support/empty_approvals.h"
#include "support/fake_units.h"
#include "support/null_audit_log.h"
#include "support/signer_changes.h"
#include "support/test_signer.h"

namespace kovrin::testing {
namespace {

// Appends, so the entries of several features left out can gather in one list.
void Add(std::vector<api::common::Served>& to, std::vector<api::common::Served> more) {
  for (api::common::Served& s : more) to.push_back(std::move(s));
}

// Never frozen; a freeze is taken and nothing changes.
class NeverFrozen final : public port::FreezeState {
 public:
  bool IsFrozen() const override { return false; }
  bool IsHardFrozen() const override { return false; }
  freeze::State State() const override { return freeze::State::kNormal; }
  // Reports success while State() stays kNormal, so a test that must see a freeze take effect has
  // to pass its own freeze state.
  Status TriggerSoftFreeze(std::string_view, std::string_view) override { return Ok(); }
  Status Unfreeze(std::string_view, std::string_view) override { return Error("system is not frozen"); }
};

// No database: every unit is refused, nothing is written.
class NoUnits final : public port::Units {
 public:
  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites&,
                                                        const std::vector<core::ledger::NewEntryParams>&,
                                                        const port::UnitApplied&) override {
    // An error result rather than a crash: code under test goes through its ordinary failure path.
    return Error::Of(base::ErrorKind::kInternal, "no database in this test");
  }
};

// No CA service connected, no token.
class NoCALink final : public port::CALink {
 public:
  port::CAStatusView CAStatus() const override { return {}; }
  bool IsConnected() const override { return false; }
  std::string Token() const override { return {}; }
};

// Direct push only: no relay standing.
class NoRelayStatus final : public port::RelayStatus {
 public:
  bool CanLeave() const override { return false; }
  std::string CustomerID() const override { return {}; }
  std::string Detail() const override { return {}; }
  void Refresh(std::stop_token) override {}
  std::string State() const override { return {}; }
};

// A root exists already: no enrolment token is honoured.
class NoRootEnrollment final : public port::RootEnrollment {
 public:
  // Together with ConsumeToken's refusal this closes the enrolment of a first root; a test of that
  // flow passes its own `enroll`.
  bool RootExists() override { return true; }
  bool ConsumeToken(std::string_view) override { return false; }
};

// Always free: this process's registrations are the only road to a root.
class FreeRootGuard final : public port::RootGuard {
 public:
  // Each call makes a new Hold and none is remembered, so two callers can hold the guard at once.
  Result<std::unique_ptr<Hold>> Acquire() override { return std::make_unique<Hold>(); }
};

}  // namespace

// Members are destroyed in reverse order, so whatever another member is built on has to stand
// above it: `units` and `writes` before `lane`, and the units and lane of the inventory before the
// inventory itself.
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
  kovrin::testing::EmptyApprovals engine;
  NullAuditLog audit;
  NoCALink ca;
  NoRelayStatus relay;
  port::NoUpdateChecker updates;
  port::NoChangeTracker changes;
  port::NoNotifyConsole notify_console;
  port::NoArchiveReader archive;
  port::NoRelayConsole relay_console;
  NoCertValidator cert_validator;  // of signer_changes.h
  port::NoWebActions actions;
  NoRootEnrollment enroll;
  FreeRootGuard root_guard;
  // Generated for every Families object, even when the test passes an identity, in which case it
  // goes unused.
  std::unique_ptr<TestSigner> key = TestSigner::Generate();
  // The admin changes of signers, when the test gives none.
  std::unique_ptr<FakeUnits> signer_units;
  std::unique_ptr<SignerChangesFor> signer_changes;
  NoUnits units;
  base::LocalWrites writes;
  // Runs on the units that refuse every commit; the helper's `system` is the one built on it.
  admin::Lane lane{units, writes};
  std::unique_ptr<admin::System> system;  // on the families' freeze state
  // The inventory's changes when the test gives none, on units of their own
  // that append to the families' ledger.
  std::unique_ptr<FakeUnits> inventory_units;
  std::unique_ptr<admin::Lane> inventory_lane;
  std::unique_ptr<admin::Inventory> inventory;
};

// `p` is a copy that is filled in as the work proceeds, so later steps can dereference most
// pointers unchecked. Pointers that decide about "off" routes, such as `changes` or `identity`,
// are deliberately not filled in: they are compared with null again further down.
Families::Families(FamilyConfig cfg, FamilyParts p) {
  // Settled before Own is made, because the registries and the session store in it take the clock.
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
  port::Approvals& engine = p.approvals != nullptr ? *p.approvals : own_->engine;
  // A test that passes only `approvals` gets its rules from the same object; `rules` overrides
  // just that reading side.
  const port::RuleReader& rules = p.rules != nullptr ? *p.rules : engine;
  // One ledger for all: the in-memory units made below are built over the same object that the
  // views and the client API receive.
  port::AuditLog& audit = p.audit != nullptr ? *p.audit : own_->audit;
  port::CALink& ca = p.ca != nullptr ? *p.ca : own_->ca;
  port::RelayStatus& relay = p.relay != nullptr ? *p.relay : own_->relay;
  port::ClientPolicyConsole& client_policy = p.client_policy != nullptr ? *p.client_policy : own_->client_policy;
  const port::PayloadSigner& key = p.identity != nullptr ? *p.identity : *own_->key;
  port::CertValidator& cert_validator = p.cert_validator != nullptr ? *p.cert_validator : own_->cert_validator;
  // Nothing in this block runs when the test brings its own signer changes, so `signers` then need
  // not be a port::SignerSync for their sake.
  if (p.signer_changes == nullptr) {
    if (p.units == nullptr) {
      own_->signer_units = std::make_unique<FakeUnits>(audit);
      // Storing the new units in `p` has an effect further down: the inventory finds `units` set
      // and shares them.
      p.units = own_->signer_units.get();
    }
    // The collaborator arrives as a port::SignerCRUD, and its other interface can only be found at
    // run time. A null result means that the test's object lacks it, which the check catches
    // before the dereference.
    auto* installs = dynamic_cast<port::SignerSync*>(p.signers);
    KOVRIN_CHECK(installs != nullptr);
    own_->signer_changes = std::make_unique<SignerChangesFor>(
        *p.signers, *installs, *p.units, p.units->writes(),
        SignerChangesFor::Options{
            .ca = &cert_validator, .key = &key, .enroll_ttl = cfg.SignerEnrollTTL, .clock = &clock, .logger = log});
    p.signer_changes = &own_->signer_changes->changes();
  }
  if (p.device_changes == nullptr) {
    auto* installs = dynamic_cast<port::DeviceSync*>(p.devices);
    KOVRIN_CHECK(installs != nullptr);
    // Kept in Families instead of Own so that device_kit() can hand it to the test. `writes` is
    // passed on as a pointer and may be null.
    device_kit_ = std::make_unique<DeviceChangesKit>(DeviceChangesKit::Parts{.devices = *p.devices,
                                                                             .installs = *installs,
                                                                             .signers = *p.signers,
                                                                             .audit = audit,
                                                                             .writes = p.writes,
                                                                             .ca = &cert_validator,
                                                                             .identity = &key,
                                                                             .clock = &clock});
    p.device_changes = &device_kit_->changes();
  }
  if (p.system == nullptr) {
    // The id is the same for each change, which makes it predictable. The lane is the one over
    // NoUnits, while the freeze state may be the test's own.
    own_->system = std::make_unique<admin::System>(
        admin::System::Deps{.lane = own_->lane, .freeze = *p.freeze, .clock = clock, .new_id = [] {
                              return std::string("00000000-0000-4000-8000-000000000000");
                            }});
    p.system = own_->system.get();
  }
  if (p.inventory == nullptr) {
    // True only when the test gave signer changes but neither units nor an inventory. With nothing
    // given, the signer block above has already set `units`, so signer and inventory changes
    // commit to the same FakeUnits and inventory_units stays null.
    if (p.units == nullptr) {
      own_->inventory_units = std::make_unique<FakeUnits>(audit);
      p.units = own_->inventory_units.get();
    }
    // Shares own_->writes with the lane of `system`, although the two commit to different units.
    own_->inventory_lane = std::make_unique<admin::Lane>(*p.units, own_->writes);
    // The cast of `servers` inside is to a reference, so an object that is no port::ServerSync
    // throws std::bad_cast here instead of yielding null as the pointer casts above do.
    own_->inventory = std::make_unique<admin::Inventory>(
        admin::Inventory::Deps{.lane = *own_->inventory_lane,
                               .servers = *p.servers,
                               .installs = dynamic_cast<port::ServerSync&>(*p.servers),
                               .engine = engine,
                               .signers = *p.signers,
                               .clock = clock});
    p.inventory = own_->inventory.get();
  }

  // Has to exist before the client and phone families, which are both given it, and is declared
  // before them so that it is destroyed later.
  notices_ = std::make_unique<api::common::AdminNotices>(*p.notify, *p.push, *p.signers);
  // Gets the same client registry as the views, so both work on one tally.
  outer_ =
      std::make_unique<api::outer::Chain>(api::outer::Config{.DownloadURL = cfg.DownloadURL},
                                          api::outer::Deps{.signers = *p.signers,
                                                           .devices = *p.devices,
                                                           .nonces = p.nonces != nullptr ? *p.nonces : own_->nonces,
                                                           .client_policy = client_policy,
                                                           .clients = *p.clients,
                                                           .clock = clock,
                                                           .logger = log});

  // The relay operator flag comes from the parts, unlike the other settings here, which come from
  // `cfg`.
  views_ = std::make_unique<api::views::API>(
      api::views::Config{.SignerEnrollTTL = cfg.SignerEnrollTTL,
                         .Version = cfg.Version,
                         .SIEMURL = cfg.SIEMURL,
                         .ListenAddr = cfg.ListenAddr,
                         .TLSCertFile = cfg.TLSCertFile,
                         .TLSKeyFile = cfg.TLSKeyFile,
                         .AutocertDomain = cfg.AutocertDomain,
                         .RelayOperator = p.relay_operator},
      api::views::Deps{.signers = *p.signers,
                       .devices = *p.devices,
                       .servers = *p.servers,
                       .approvals = engine,
                       .rules = rules,
                       .audit = audit,
                       .ca = ca,
                       .freeze = *p.freeze,
                       .relay = relay,
                       .push = *p.push,
                       .updates = p.updates != nullptr ? *p.updates : own_->updates,
                       .client_policy = client_policy,
                       .changes = p.changes != nullptr ? *p.changes : own_->changes,
                       .clients = *p.clients,
                       .change_hold = p.change_hold,
                       .holds = p.holds != nullptr ? *p.holds : adapter::httpapi::ProcessHolds(),
                       .clock = clock,
                       .logger = log});
  if (p.changes == nullptr) Add(views_stand_ins_, views_->ChangeFeedOff());
  if (p.client_policy == nullptr) Add(views_stand_ins_, views_->ClientPolicyOff());

  operators_ = std::make_unique<api::operators::API>(
      api::operators::Config{.SignerEnrollTTL = cfg.SignerEnrollTTL},
      api::operators::Deps{.signers = *p.signers,
                           .signer_changes = *p.signer_changes,
                           .devices = *p.devices,
                           .servers = *p.servers,
                           .rules = rules,
                           .inventory = *p.inventory,
                           .freeze = *p.freeze,
                           .system = *p.system,
                           .notify_console = p.notify_console != nullptr ? *p.notify_console : own_->notify_console,
                           .archive = p.archive != nullptr ? *p.archive : own_->archive,
                           .relay_console = p.relay_console != nullptr ? *p.relay_console : own_->relay_console,
                           .device_changes = *p.device_changes,
                           .clock = clock,
                           .logger = log});
  // The same null pointer also switches off entries of the phone family below, so both families
  // must be kept in step.
  if (p.notify_console == nullptr) Add(operator_stand_ins_, operators_->NotifyConsoleOff());
  if (p.archive == nullptr) Add(operator_stand_ins_, operators_->ArchiveOff());
  if (p.relay_console == nullptr) Add(operator_stand_ins_, operators_->RelayConsoleOff());

  client_ = std::make_unique<api::client::API>(api::client::Deps{.signers = *p.signers,
                                                                 .devices = *p.devices,
                                                                 .servers = *p.servers,
                                                                 .engine = engine,
                                                                 .device_changes = *p.device_changes,
                                                                 .audit = audit,
                                                                 .freeze = *p.freeze,
                                                                 .identity = key,
                                                                 .notices = *notices_,
                                                                 .clock = clock,
                                                                 .logger = log});
  // The generated key still serves as the family's identity; only the entries for the gateway key
  // are replaced.
  if (p.identity == nullptr) Add(client_stand_ins_, client_->GatewayKeyOff());

  phone_ = std::make_unique<api::phone::API>(
      api::phone::Config{.SignerEnrollTTL = cfg.SignerEnrollTTL,
                         .RequireSignedRequests = cfg.RequireSignedRequests,
                         .ReviewToken = cfg.ReviewToken,
                         .PublicURL = cfg.PublicURL},
      api::phone::Deps{.signers = *p.signers,
                       .signer_changes = *p.signer_changes,
                       .devices = *p.devices,
                       .engine = engine,
                       .freeze = *p.freeze,
                       .sessions = *p.sessions,
                       .actions = p.actions != nullptr ? *p.actions : own_->actions,
                       .enroll = p.enroll != nullptr ? *p.enroll : own_->enroll,
                       .root_guard = p.root_guard != nullptr ? *p.root_guard : own_->root_guard,
                       .identity = key,
                       .notices = *notices_,
                       .clock = clock,
                       .logger = log});
  // The phone family takes no notify console among its collaborators, yet has entries that depend
  // on one being configured.
  if (p.notify_console == nullptr) Add(phone_stand_ins_, phone_->NotifyConsoleOff());
  if (p.actions == nullptr) Add(phone_stand_ins_, phone_->ActionsOff());
  if (p.identity == nullptr) Add(phone_stand_ins_, phone_->GatewayKeyOff());
}

// Defined here because Own is incomplete in the header, and a unique_ptr needs the complete type
// to delete it.
Families::~Families() = default;

// The four families write into one book, so the completeness check can only come last. The first
// failure is returned at once, and routes registered before it stay on the router.
Status Families::Routes(adapter::httpapi::Router& router) {
  api::common::RouteBook book;
  if (auto st = views_->Routes(router, book, views_stand_ins_); !st) return st;
  if (auto st = operators_->Routes(router, book, operator_stand_ins_); !st) return st;
  if (auto st = client_->Routes(router, book, client_stand_ins_); !st) return st;
  if (auto st = phone_->Routes(router, book, phone_stand_ins_); !st) return st;
  return book.CheckComplete();
}

// The wrapped handler comes from outer_, so the Families object should be kept for as long as the
// handler is in use.
adapter::httpapi::Handler Families::Chain(adapter::httpapi::Handler next) { return outer_->Wrap(std::move(next)); }

}  // namespace kovrin::testing
