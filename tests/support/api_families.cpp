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
#include "base/strings.h"

namespace kovrin::testing {
namespace {

void Add(std::vector<api::common::Served>& to, std::vector<api::common::Served> more) {
  for (api::common::Served& s : more) to.push_back(std::move(s));
}

// Never frozen; a freeze is taken and nothing changes.
class NeverFrozen final : public port::FreezeState {
 public:
  bool IsFrozen() const override { return false; }
  bool IsHardFrozen() const override { return false; }
  freeze::State State() const override { return freeze::State::kNormal; }
  Status TriggerSoftFreeze(std::string_view, std::string_view) override { return Ok(); }
  Status Unfreeze(std::string_view, std::string_view) override { return Error("system is not frozen"); }
};

// Holds no request, counts nothing, refuses what would store one.
class EmptyEngine final : public port::Approvals {
 public:
  core::access::RuleList Rules() const override { return {}; }
  void AddRule(core::access::RulePtr) override {}
  void DeleteRule(std::string_view) override {}
  core::access::RulePtr GetRule(std::string_view) const override { return nullptr; }
  bool AddRuleIfAbsent(core::access::RulePtr) override { return false; }
  void UpdateRule(core::access::RulePtr) override {}
  bool ReplaceRuleIf(std::string_view, const std::function<bool(const core::access::ConditionAccessRule*)>&,
                     core::access::RulePtr) override {
    return false;
  }
  Result<port::RequestPtr> SubmitRequest(std::string_view, std::string_view, std::string_view, std::string_view,
                                         std::string_view, std::string_view) override {
    return Error::Of(base::ErrorKind::kUnavailable, "approval engine not available");
  }
  Status StoreEphemeralKey(std::string_view, ByteView) override { return Ok(); }
  Status ProcessApproval(std::string_view id, const core::access::ApprovalSignature&) override {
    return Error(StrCat("request ", id, " not found"));
  }
  Result<port::RequestPtr> GetRequest(std::string_view) override { return port::RequestPtr(); }
  Result<std::optional<Bytes>> GetSignedCert(std::string_view) override { return std::optional<Bytes>(); }
  Result<int64_t> PendingCount() override { return int64_t{0}; }
  Result<std::vector<port::ApprovalRequestView>> PendingForSigner(std::string_view) override {
    return std::vector<port::ApprovalRequestView>{};
  }
  Result<std::optional<port::ApprovalRequestView>> RequestView(std::string_view) override {
    return std::optional<port::ApprovalRequestView>();
  }
  Result<std::optional<port::KeyBinding>> ApprovalBinding(std::string_view) override {
    return std::optional<port::KeyBinding>();
  }
};

// Keeps nothing: every append is taken and forgotten, every read finds
// nothing, the empty chain is whole.
class NullLedger final : public port::AuditLog {
 public:
  Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams&) override {
    return core::ledger::LedgerEntry{};
  }
  Result<int64_t> Count() override { return int64_t{0}; }
  Result<int64_t> CountByResourceType(std::string_view) override { return int64_t{0}; }
  Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t) override {
    return std::optional<core::ledger::LedgerEntry>();
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view, int64_t) override {
    return std::vector<core::ledger::LedgerEntry>{};
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view, Time,
                                                                                 Time) override {
    return std::vector<core::ledger::LedgerEntry>{};
  }
  Status ValidateAll() override { return Ok(); }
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
  EmptyEngine engine;
  NullLedger audit;
  NoCALink ca;
  NoRelayStatus relay;
  port::NoUpdateChecker updates;
  port::NoChangeTracker changes;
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
  port::Approvals& engine = p.approvals != nullptr ? *p.approvals : own_->engine;
  const port::RuleReader& rules = p.rules != nullptr ? *p.rules : engine;
  port::AuditLog& audit = p.audit != nullptr ? *p.audit : own_->audit;
  port::CALink& ca = p.ca != nullptr ? *p.ca : own_->ca;
  port::RelayStatus& relay = p.relay != nullptr ? *p.relay : own_->relay;
  port::ClientPolicyConsole& client_policy = p.client_policy != nullptr ? *p.client_policy : own_->client_policy;

  notices_ = std::make_unique<api::common::AdminNotices>(*p.notify, *p.push, *p.signers);
  outer_ = std::make_unique<api::outer::Chain>(
      api::outer::Config{.DownloadURL = cfg.DownloadURL},
      api::outer::Deps{.signers = *p.signers,
                       .devices = *p.devices,
                       .nonces = p.nonces != nullptr ? *p.nonces : own_->nonces,
                       .client_policy = client_policy,
                       .clients = *p.clients,
                       .clock = clock,
                       .logger = log});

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

Status Families::Routes(adapter::httpapi::Router& router) {
  api::common::RouteBook book;
  if (auto st = views_->Routes(router, book, views_stand_ins_); !st) return st;
  if (auto st = native_->Routes(router, book); !st) return st;
  return book.CheckComplete();
}

adapter::httpapi::Handler Families::Chain(adapter::httpapi::Handler next) { return outer_->Wrap(std::move(next)); }

}  // namespace kovrin::testing
