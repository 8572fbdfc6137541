#include "gateway/server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "adapter/acme/manager.h"
#include "adapter/audit/forwarder.h"
#include "adapter/castore/hub.h"
#include "adapter/castore/routed_signer.h"
#include "adapter/cluster/leader.h"
#include "adapter/cluster/registry_sync.h"
#include "adapter/cluster/root_guard.h"
#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/push/push_route.h"
#include "adapter/push/relay_enroller.h"
#include "adapter/relaypending/checker.h"
#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/record_writer.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/repo/units.h"
#include "adapter/state/state_store.h"
#include "adapter/state/web_session_store.h"
#include "adapter/updatecheck/checker.h"
#include "admin/devices.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/signers.h"
#include "admin/system.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/rule.h"
#include "crypto/digest.h"
#include "dbx/db.h"
#include "enroll/enroll.h"
#include "enroll/root_promotion.h"
#include "freeze/freeze.h"
#include "gateway/native_api.h"
#include "gateway/web_api.h"
#include "gateway/net_granter.h"
#include "gatewaykey/gatewaykey.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/ca_signer.h"
#include "redis/client.h"

namespace kovrin::gateway {
namespace {

constexpr const char* kComponent = "component";
// How long notification attempts are kept.
constexpr Duration kNotifyRetention = Duration::Hours(24 * 30);

}  // namespace

GatewayServer::GatewayServer() = default;

GatewayServer::~GatewayServer() {
  (void)Shutdown(Duration());
}

Result<std::unique_ptr<GatewayServer>> NewServer(Config cfg, std::vector<Option> options) {
  std::unique_ptr<GatewayServer> s(new GatewayServer());
  if (auto st = s->Build(std::move(cfg)); !st) return st.error();
  if (auto st = s->StartTasks(); !st) return st.error();
  for (auto& opt : options) opt(*s);
  return s;
}

Status GatewayServer::Build(Config cfg) {
  // A step that fails leaves what was built to the destructor: the members
  // close and go in the reverse order of their declaration.
  cfg_ = std::move(cfg);
  log_ = logging::Default();
  cert_ttl_ = cfg_.CertTTL > 0 ? cfg_.CertTTL : kDefaultCertTTL;
  // The components from the notifier on log through the configured logger.
  const logging::Logger component_log = cfg_.Logger ? *cfg_.Logger : log_;

  if (auto st = OpenDatabase(); !st) return st;
  if (auto st = OpenLedger(); !st) return st;
  BuildCAHub();
  if (auto st = BuildCluster(); !st) return st;
  if (auto st = OpenStore(); !st) return st;
  if (auto st = LoadRegistries(); !st) return st;
  if (auto st = LoadGatewayKey(); !st) return st;
  if (auto st = BuildPushRoute(); !st) return st;
  BuildWebSettings();
  if (auto st = BuildNotifications(component_log); !st) return st;
  BuildEngine();
  BuildRegistrySync();
  auto siem = adapter::audit::Forwarder::New(*ledger_, cfg_.SIEMURL, "", gateway_key_.get());
  if (!siem) return siem.error();
  siem_ = std::move(*siem);
  if (auto st = LoadRules(); !st) return st;
  if (auto st = BuildClientPolicy(component_log); !st) return st;
  BuildEnrollment(component_log);
  BuildAdminChanges();

  BuildActionCatalogue();
  if (auto st = BuildNativeAPI(); !st) return st;
  if (auto st = BuildWebAPI(); !st) return st;
  SetupRoutes();
  if (!cfg_.AutocertDomain.empty()) {
    if (auto st = BuildAutocert(); !st) return st.error().Wrap("init autocert");
  }
  return Ok();
}

Status GatewayServer::OpenLedger() {
  auto ledger = ledger::Ledger::OpenWithDB(*db_);
  if (!ledger) return ledger.error().Wrap("init ledger");
  ledger_ = std::move(*ledger);
  // The freeze state is this process's own; every change is reported. Its
  // hook exists before the tracker and bumps nothing until the cell holds it.
  freeze_ = std::make_unique<freeze::Manager>();
  freeze_->SetOnChange(change_hooks_.OnFreezeChange(log_));
  return Ok();
}

void GatewayServer::BuildCAHub() {
  // No client-certificate requirement here: CA services present the token.
  // A CA's root certificates may name the first root; the hook reaches the
  // registry, the signers' changes and the guard, all built before serving
  // starts.
  ca_hub_ = adapter::castore::NewHub(cfg_.CAToken, false);
  ca_hub_->SetOnRootCerts([this](std::vector<Bytes> certs) {
    enroll::RootPromotion p{.signers = *signers_,
                            .changes = *signer_changes_,
                            .guard = *root_guard_,
                            .shared_roots = redis_ ? store_.get() : nullptr,
                            .log = log_};
    enroll::PromoteRootFromCACerts(p, certs);
  });
  // A CA's version is a client sighting. The CA-ready hook is set with
  // SetOnCAReady by the client API.
  ca_hub_->SetOnCASighting([this](std::string version) { NoteCASighting(note_client_name_, version); });
}

Status GatewayServer::BuildCluster() {
  const std::string& prefix = cfg_.RedisKeyPrefix;
  if (!cfg_.RedisAddr.empty()) {
    if (auto st = ConnectRedis(); !st) return st;
    auto id = crypto::NewUUID();
    if (!id) return id.error().Wrap("leader instance id");
    leader_ = std::make_unique<adapter::cluster::RedisLeader>(redis_, StrCat(prefix, ":leader"), *id,
                                                              adapter::cluster::kLeaseDuration, false);
    adapter::castore::RoutedSignerOptions routed;
    routed.prefix = StrCat(prefix, ":ca");
    routed.logger = log_;
    routed.start_worker = false;
    state_ = adapter::state::NewRedisStore(redis_, prefix, log_);
    ca_router_ = std::make_unique<adapter::castore::RoutedSigner>(*ca_hub_, redis_, *state_, std::move(routed));
  } else {
    state_ = adapter::state::NewMemStore();
    leader_ = std::make_unique<orchestrator::LocalLeader>();
  }
  adapter::cluster::RootGuardOptions guard;
  guard.redis = redis_;
  guard.key = StrCat(prefix, ":bootstrap");
  root_guard_ = std::make_unique<adapter::cluster::RootGuard>(std::move(guard));

  adapter::cluster::TrackerOptions tracker_opts;
  tracker_opts.redis = redis_;
  tracker_opts.prefix = StrCat(prefix, ":changes");
  tracker_opts.logger = log_;
  tracker_opts.start = false;
  // The change hooks run in the writers' flow: their Redis work goes to the
  // tracker's sender.
  tracker_opts.defer_redis = true;
  changes_ = std::make_unique<adapter::cluster::Tracker>(std::move(tracker_opts));
  change_hooks_.SetTracker(changes_.get());
  ledger_->SetOnChange(change_hooks_.OnLedgerChange());
  return Ok();
}

Status GatewayServer::OpenStore() {
  auto store = adapter::repo::New(*db_, log_);
  if (!store) return store.error().Wrap("init store");
  store_ = std::move(*store);
  store_->SetOnChange(change_hooks_.OnRecordChange());
  return Ok();
}

Status GatewayServer::LoadGatewayKey() {
  gatewaykey::Config key_cfg = cfg_.GatewayKey;
  if (key_cfg.KeyPath.empty()) key_cfg.KeyPath = std::string(kDefaultGatewayKeyPath);
  auto key = gatewaykey::New(key_cfg, log_);
  if (!key) return key.error().Wrap("init gateway key");
  gateway_key_ = std::move(*key);
  cfg_.GatewayKey.KeyPath = key_cfg.KeyPath;
  log_.Info("gateway_identity", {{kComponent, "gateway_key"},
                                 {"fingerprint", gateway_key_->KeyID()},
                                 {"source", gateway_key_->Source()},
                                 {"type", gateway_key_->KeyType()}});
  return Ok();
}

void GatewayServer::BuildWebSettings() {
  web_cfg_.enabled = cfg_.WebAdminEnabled;
  web_cfg_.login_ttl = cfg_.WebLoginTTL < Duration::Nanoseconds(1) ? kDefaultWebLoginTTL : cfg_.WebLoginTTL;
  web_cfg_.session_ttl =
      cfg_.WebSessionTTL < Duration::Nanoseconds(1) ? kDefaultWebSessionTTL : cfg_.WebSessionTTL;
  web_cfg_.require_pop = cfg_.WebRequirePoP;
  web_cfg_.allowed_origins = cfg_.WebAllowedOrigins;

  // Built always, also with the console off: phone-proposed actions and the
  // nonces of signed requests live here too.
  web_store_ = std::make_unique<adapter::state::WebSessionStore>();
  if (web_cfg_.enabled) {
    log_.Info("webadmin_enabled", {{kComponent, "gateway"},
                                   {"login_ttl", web_cfg_.login_ttl.String()},
                                   {"session_ttl", web_cfg_.session_ttl.String()},
                                   {"require_pop", web_cfg_.require_pop},
                                   {"origins", web_cfg_.allowed_origins}});
  }
}

Status GatewayServer::BuildNotifications(const logging::Logger& component_log) {
  auto notify = gateway::BuildNotifier(*db_, cfg_.GatewayKey.KeyPath, gateway_key_->KeyID(), component_log,
                                       change_hooks_.OnNotifyStoreChange(), cfg_);
  if (!notify) return notify.error();
  notify_store_ = std::move(notify->store);
  notifier_ = std::move(notify->dispatcher);
  return BuildRelayConsole(notifier_.get());
}

void GatewayServer::BuildEngine() {
  orchestrator::Options engine_opts;
  engine_opts.logger = log_;
  orchestrator_ = std::make_unique<orchestrator::Orchestrator>(orchestrator::Deps{.ca = ca_signer(),
                                                                                 .freeze = *freeze_,
                                                                                 .store = *state_,
                                                                                 .leader = *leader_,
                                                                                 .ledger = ledger_.get(),
                                                                                 .signers = signers_.get(),
                                                                                 .devices = devices_.get(),
                                                                                 .servers = servers_.get(),
                                                                                 .push = push_route_.get(),
                                                                                 .notifier = notifier_.get(),
                                                                                 .gateway_key = gateway_key_.get()},
                                                               cert_ttl_, std::move(engine_opts));
}

void GatewayServer::BuildRegistrySync() {
  if (!redis_) return;
  // The record store's second hook: each change is counted before it is
  // announced.
  adapter::cluster::RegistrySyncOptions sync_opts;
  sync_opts.channel = StrCat(cfg_.RedisKeyPrefix, ":registry");
  sync_opts.logger = log_;
  sync_opts.sender = changes_->sender();
  sync_opts.writes = &local_writes_;
  registry_sync_ = std::make_unique<adapter::cluster::RegistrySync>(redis_, *store_, *signers_, *devices_, *servers_,
                                                                    *orchestrator_, std::move(sync_opts));
  registry_sync_->SetOnWake([this](std::string_view kind) { changes_->Wake(kind); });
  store_->SetOnChange([this](std::string_view kind, std::string_view op, std::string_view id) {
    registry_sync_->Publish(kind, op, id);
  });
}

Status GatewayServer::BuildClientPolicy(const logging::Logger& component_log) {
  // Checks nothing before Start.
  updates_ = adapter::updatecheck::Checker::New(cfg_.Version.empty() ? std::string(kVersion) : cfg_.Version,
                                                cfg_.UpdateCheckURL, cfg_.UpdateCheckEnabled,
                                                component_log.With({{kComponent, "update_check"}}));
  if (cfg_.ClientPolicyDisabled) {
    log_.Warn("client_policy_disabled",
              {{kComponent, "gateway"}, {"note", "minimum client versions are not enforced and cannot be changed"}});
    return Ok();
  }
  auto policies = adapter::repo::NewClientPolicyStore(*db_);
  if (!policies) return policies.error();
  policy_store_ = std::move(*policies);
  policy_store_->SetOnChange(change_hooks_.OnClientPolicyChange());
  adapter::updatecheck::Checker* updates = updates_.get();
  client_policy_ = std::make_unique<ClientPolicyAdmin>(
      *policy_store_, *devices_, [updates](std::string_view component) { return updates->Released(component); });
  return Ok();
}

void GatewayServer::BuildEnrollment(const logging::Logger& component_log) {
  root_enroll_ = std::make_unique<enroll::Token>(enroll::kTokenTTL);
  root_gate_ = std::make_unique<enroll::Gate>(*root_enroll_, *store_, log_);
  net_granter_ = BuildNetGranter(cfg_.NetAccess, component_log.With({{kComponent, "netaccess"}}));
}

void GatewayServer::BuildAdminChanges() {
  units_ = std::make_unique<adapter::repo::Units>(*store_, notify_store_.get(), policy_store_.get(), *ledger_);
  admin_lane_ = std::make_unique<admin::Lane>(*units_, local_writes_);
  admin_freeze_ = std::make_unique<ManagerFreezeState>(*freeze_);
  admin_system_ = std::make_unique<admin::System>(admin::System::Deps{
      .lane = *admin_lane_,
      .freeze = *admin_freeze_,
      .new_id =
          [] {
            auto id = crypto::NewUUID();
            KOVRIN_CHECK(id.ok());  // the random source failing is no state to go on from
            return std::move(*id);
          },
      .channels = notifier_.get(),
      .net = net_granter_.get(),
      .relay = relay_enroller_.get(),
      .client_policies = policy_store_ != nullptr,
      .announce = notifier_.get(),
  });
  record_writes_ = std::make_unique<adapter::repo::RecordWriter>(*store_, notify_store_.get(), policy_store_.get());
  signer_changes_ = std::make_unique<admin::Signers>(admin::Signers::Deps{.signers = *signers_,
                                                                          .installs = *signers_,
                                                                          .lane = *admin_lane_,
                                                                          .direct = *record_writes_,
                                                                          .ca = *ca_hub_,
                                                                          .key = *gateway_key_,
                                                                          .enroll_ttl = cfg_.SignerEnrollTTL,
                                                                          .logger = log_});
  admin_devices_ = std::make_unique<admin::Devices>(admin::Devices::Deps{.lane = *admin_lane_,
                                                                         .devices = *devices_,
                                                                         .installs = *devices_,
                                                                         .signers = *signers_,
                                                                         .records = *record_writes_,
                                                                         .ca = *ca_hub_,
                                                                         .identity = *gateway_key_});
  admin_inventory_ = std::make_unique<admin::Inventory>(admin::Inventory::Deps{.lane = *admin_lane_,
                                                                               .servers = *servers_,
                                                                               .installs = *servers_,
                                                                               .engine = *orchestrator_,
                                                                               .signers = *signers_});
}

Status GatewayServer::StartTasks() {
  leader_->Start();
  if (ca_router_) ca_router_->Start();
  orchestrator_->Start();
  changes_->Start();
  // Its first subscription reloads every record kind, after the loading
  // above is complete.
  if (registry_sync_) {
    if (auto st = registry_sync_->Start(); !st) return st.error().Wrap("start registry sync");
  }
  siem_->Start();
  web_store_->StartJanitor();
  notifier_->StartJanitor(leader_.get(), kNotifyRetention);
  return Ok();
}

void GatewayServer::SetOnCAReady(std::function<void()> fn) { ca_hub_->SetOnCAReady(std::move(fn)); }

port::RootGuard& GatewayServer::root_guard() { return *root_guard_; }

Status GatewayServer::OpenDatabase() {
  const std::string driver = dbx::Normalize(cfg_.DBDriver);
  const bool sqlite = driver == dbx::kDriverSQLite;
  const std::string conn = sqlite ? dbx::SQLiteDSN(cfg_.DBPath) : cfg_.DatabaseConnStr;
  dbx::PoolOptions pool;
  if (cfg_.MaxOpenConns > 0) pool.MaxOpenConns = static_cast<int>(cfg_.MaxOpenConns);
  if (cfg_.MaxIdleConns > 0) pool.MaxIdleConns = static_cast<int>(cfg_.MaxIdleConns);
  if (cfg_.ConnMaxLifetimeMin > 0) pool.ConnMaxLifetime = Duration::Minutes(cfg_.ConnMaxLifetimeMin);
  if (sqlite) pool.MaxOpenConns = 1;

  auto db = dbx::Open(driver, conn, pool);
  if (!db) return db.error().Wrap("open database");
  db_ = std::move(*db);
  if (auto st = db_->Ping(); !st) return st.error().Wrap("ping database");
  if (sqlite) {
    log_.Info("db_connected",
              {{kComponent, "gateway"}, {"driver", "sqlite"}, {"path", cfg_.DBPath}, {"mode", "single-node"}});
  } else {
    log_.Info("db_connected", {{kComponent, "gateway"},
                               {"driver", "postgres"},
                               {"pool_open", pool.MaxOpenConns},
                               {"pool_idle", pool.MaxIdleConns},
                               {"conn_lifetime_min", pool.ConnMaxLifetime.Nanoseconds() / 60000000000}});
  }
  return Ok();
}

Status GatewayServer::ConnectRedis() {
  redis::Options opts;
  opts.Addr = cfg_.RedisAddr;
  opts.Password = cfg_.RedisPassword;
  opts.DB = static_cast<int>(cfg_.RedisDB);
  redis_ = std::make_shared<redis::Client>(opts);
  if (auto st = redis_->Ping(); !st) return st.error().Wrap(StrCat("connect redis ", cfg_.RedisAddr));
  log_.Info("statestore_redis", {{kComponent, "gateway"}, {"addr", cfg_.RedisAddr}, {"mode", "multi-gateway HA"}});
  return Ok();
}

Status GatewayServer::LoadRegistries() {
  signers_ = std::make_unique<adapter::repo::SignerRegistry>();
  devices_ = std::make_unique<adapter::repo::EnrolledDeviceRegistry>();
  servers_ = std::make_unique<adapter::repo::ServerRegistry>();

  auto signers = store_->LoadSigners();
  if (!signers) return signers.error().Wrap("load signers");
  for (auto& s : *signers) signers_->Replace(std::move(s));

  auto devices = store_->LoadDevices();
  if (!devices) return devices.error().Wrap("load devices");
  for (auto& d : *devices) devices_->Replace(std::move(d));

  auto groups = store_->LoadGroups();
  if (!groups) return groups.error().Wrap("load groups");
  for (auto& g : *groups) servers_->AddGroup(std::move(g));

  auto servers = store_->LoadServers();
  if (!servers) return servers.error().Wrap("load servers");
  // A server whose group is missing, or whose host name an earlier server
  // already has, is refused by the registry and left out.
  for (auto& s : *servers) (void)servers_->AddServer(std::move(s));
  return Ok();
}

Status GatewayServer::LoadRules() {
  auto loaded = store_->LoadRules();
  if (!loaded) return loaded.error().Wrap("load rules");
  for (auto& r : *loaded) {
    orchestrator_->AddRule(std::make_shared<const core::access::ConditionAccessRule>(std::move(r)));
  }
  const core::access::RuleList rules = orchestrator_->Rules();

  const logging::Logger rules_log = log_;
  for (const auto& r : rules) {
    if (!r->ServerID.empty() && servers_->GetServer(r->ServerID) == nullptr) {
      rules_log.Warn("rule_dangling_server", {{kComponent, "rules"},
                                              {"rule_id", r->ID},
                                              {"server_id", r->ServerID},
                                              {"device_ids", r->DeviceIDs},
                                              {"note", "will be skipped when listing"}});
    }
  }
  const core::access::ApproverRoleLookup approver_role = ApproverRole(*signers_);
  for (const auto& r : core::access::RulesWithIneligibleApprovers(rules, approver_role)) {
    const Status why = core::access::ValidateApprovers(*r, approver_role);
    rules_log.Warn("rule_approver_warning",
                   {{kComponent, "rules"},
                    {"rule_id", r->ID},
                    {"detail", why ? std::string() : why.error().message()},
                    {"note", "still honoured \xE2\x80\x94 promote the signer to admin+ or edit the rule"}});
  }
  return Ok();
}

void GatewayServer::SetupRoutes() {
  namespace http = adapter::httpapi;
  mux_ = std::make_unique<http::Router>();
  KOVRIN_CHECK(mux_->Handle("GET /v1/ca/ws", ca_hub_->Handler()).ok());
  KOVRIN_CHECK(MountNativeRoutes().ok());
  KOVRIN_CHECK(MountWebRoutes().ok());
  const logging::Logger access_log = cfg_.Logger ? *cfg_.Logger : log_;
  handler_ = http::RequestLog(access_log, http::Recover(NativeChain(mux_->AsHandler())));
  // The access log and the recovery never block; the native chain and the
  // route tell for themselves.
  blocking_ = [this](const http::Request& r) {
    if (native_->outer->OuterBlocking(r) == http::Blocking::kMay) return http::Blocking::kMay;
    return mux_->Blocks(r);
  };
}

Status GatewayServer::BuildAutocert() {
  adapter::acme::ManagerOptions o;
  o.domain = cfg_.AutocertDomain;
  o.email = cfg_.AutocertEmail;
  o.cache_dir = cfg_.AutocertCacheDir.empty() ? std::string(kDefaultAutocertCacheDir) : cfg_.AutocertCacheDir;
  // Tests only: a local ACME authority and the CA of its TLS certificate,
  // trusted for that connection alone. Production talks to the default
  // directory over the system roots.
  if (auto dir = std::getenv("KOVRIN_TEST_ACME_DIRECTORY"); dir != nullptr && *dir != '\0') {
    o.client.directory_url = dir;
    if (auto ca = std::getenv("KOVRIN_TEST_ACME_CA"); ca != nullptr) o.client.ca_file = ca;
  }
  o.logger = log_;
  auto m = adapter::acme::Manager::New(std::move(o));
  if (!m) return m.error();
  autocert_ = std::move(*m);
  log_.Info("tls_autocert_enabled",
            {{kComponent, "tls"}, {"domain", cfg_.AutocertDomain}, {"cache_dir", autocert_->cache_dir()}});
  return Ok();
}

void GatewayServer::SetAutocertAddrs(std::string https_addr, std::string http_addr) {
  autocert_https_addr_ = std::move(https_addr);
  autocert_http_addr_ = std::move(http_addr);
}

void GatewayServer::StartChallengeListener() {
  namespace http = adapter::httpapi;
  log_.Info("http01_challenge_listening", {{kComponent, "gateway"}, {"addr", autocert_http_addr_}});
  http::ServerOptions opts;
  opts.addr = autocert_http_addr_;
  // Only challenge answers and redirects pass here: short time-outs and
  // small limits, so that slow or idle clients cannot pile up.
  opts.read_timeout = Duration::Seconds(10);
  opts.write_timeout = Duration::Seconds(10);
  opts.idle_timeout = Duration::Seconds(30);
  opts.max_header_bytes = 16 * 1024;
  opts.max_body_bytes = 64 * 1024;
  opts.io_threads = 1;
  opts.min_workers = 1;
  opts.max_workers = 64;
  opts.logger = log_;
  std::shared_ptr<adapter::acme::Manager> m = autocert_;
  challenge_http_ = std::make_unique<http::Server>(std::move(opts), [m](http::Request& r) { return m->ServeHTTP(r); });
  if (auto st = challenge_http_->Start(); !st) {
    // Serving on the HTTPS listener goes on; TLS-ALPN-01 still works.
    log_.Error("http01_challenge_error", {{kComponent, "gateway"}, {"error", st.error().message()}});
  }
}

Status GatewayServer::Listen() {
  namespace http = adapter::httpapi;
  std::lock_guard lock(shutdown_mu_);
  if (shut_down_ || http_) return Ok();
  http::ServerOptions opts;
  opts.addr = ListenerAddr();
  opts.logger = log_;
  if (autocert_) {
    // The certificate is chosen in each handshake; until one is obtained
    // handshakes fail and the listener stays up.
    http::TLSSettings ts;
    ts.certificate_source = autocert_;
    ts.alpn = {"http/1.1", std::string(http::kACMETLSProtocol)};
    auto tls = http::NewTLSContext(std::move(ts));
    if (!tls) return tls.error();
    opts.tls = *tls;
  } else if (!cfg_.TLSCertFile.empty() || !cfg_.TLSKeyFile.empty()) {
    // A certificate without its key (or the reverse) refuses to start
    // rather than serve plain HTTP where TLS was asked for.
    auto tls = http::LoadTLSFiles(cfg_.TLSCertFile, cfg_.TLSKeyFile);
    if (!tls) return tls.error();
    opts.tls = *tls;
  }
  // The tasks that wait for serving start before the first request can
  // arrive (a relay enrolment from the phone meets its watch already there).
  relay_enroller_->StartTasks(std::move(relay_start_));
  if (updates_) updates_->Start();
  relay_pending_->Start();
  auto server = std::make_unique<http::Server>(std::move(opts), handler_, blocking_);
  if (auto st = server->Start(); !st) return st;
  http_ = std::move(server);
  // Certificates are asked for only once ":443" is there to answer the
  // TLS-ALPN challenge; a gateway that cannot bind it orders none.
  if (autocert_) {
    StartChallengeListener();
    autocert_->Start();
  }
  return Ok();
}

std::string GatewayServer::ListenerAddr() const {
  if (autocert_) return autocert_https_addr_;
  return cfg_.ListenAddr.empty() ? std::string(kDefaultListenAddr) : cfg_.ListenAddr;
}

Status GatewayServer::Start() {
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(shutdown_mu_);
    if (http_ == nullptr) return Ok();  // shut down before it listened
  }
  if (cfg_.CAToken.empty()) {
    // The CA hub turns every CA away without a token, and each attempt reads
    // like a wrong token; this says why before the first one.
    log_.Warn("ca_token_missing",
              {{kComponent, "gateway"},
               {"note", "no CA service can connect to this gateway until [ca] token or -ca-token is set"}});
  }
  std::string mode = "none";
  if (autocert_) {
    mode = "autocert";
  } else if (!cfg_.TLSCertFile.empty() || !cfg_.TLSKeyFile.empty()) {
    mode = "manual";
  }
  log_.Info("gateway_listening", {{kComponent, "gateway"},
                                  {"addr", ListenerAddr()},
                                  {"tls", mode},
                                  {"note", "waiting for CA on /v1/ca/ws"}});
  // Only Shutdown ends serving; http_ is never replaced once set.
  http_->Wait();
  return Ok();
}

port::RootEnrollment& GatewayServer::root_enrollment() { return *root_gate_; }

port::CASigner& GatewayServer::ca_signer() {
  if (ca_router_) return *ca_router_;
  return *ca_hub_;
}

void GatewayServer::BootstrapRootEnrollment(std::FILE* out) {
  enroll::Bootstrap(*root_enroll_, *store_, cfg_.PublicURL, log_, out);
}

std::string GatewayServer::Addr() const {
  std::lock_guard lock(shutdown_mu_);
  return http_ ? http_->Addr() : std::string();
}

Status GatewayServer::Shutdown(Duration grace) {
  std::lock_guard lock(shutdown_mu_);
  if (shut_down_) return Ok();
  shut_down_ = true;

  // The listener stops accepting first. Then the change tracker closes, so
  // its parked long polls answer at once and need not wait out the grace.
  // The requests in progress finish against live components. Only then do
  // the components close: each refuses cleanly once closed, so a request
  // still running after the grace gets an error, never a freed object.
  Status drained;
  if (http_) http_->StopAccepting();
  if (changes_) changes_->Close();
  if (http_) drained = http_->Drain(grace);
  // The engine's Stop ends its sweeps, stops its leader lease (the Redis
  // key is released) and waits, bounded, for the signings under way; the CA
  // sessions still stand, so an approval taken before the stop is signed.
  if (orchestrator_) orchestrator_->Stop();
  // A check in progress finishes within its own time-out.
  if (updates_) updates_->Stop();
  // The relay's registration and approval watch; an exchange in progress is cut.
  if (relay_enroller_) relay_enroller_->StopTasks();
  if (relay_pending_) relay_pending_->Stop();
  // The routed signer goes before the hub it serves from; closing the hub
  // ends the CA sessions and releases their waiting requests.
  if (ca_router_) (void)ca_router_->Close();
  if (ca_hub_) (void)ca_hub_->Close();
  if (web_store_) web_store_->Close();
  if (notifier_) notifier_->StopJanitor();
  // The SIEM forwarder reads the ledger, so it stops before the ledger closes.
  if (siem_) siem_->Stop();
  if (ledger_) (void)ledger_->Close();
  if (gateway_key_) (void)gateway_key_->Close();
  // The database closes last of the components, before serving ends (the
  // process exits once Start returns, without destructors): SQLite moves its
  // write-ahead log into the database file only when its connection closes,
  // so a copy of the file alone holds everything written. A task still
  // writing (a notification delivery) gets "database is closed".
  if (db_) {
    if (auto st = db_->Close(); !st) log_.Error("db_close_failed", {{kComponent, "gateway"}, {"error", st.error()}});
  }
  // Cuts what is left (sessions that ignored their close) and ends serving.
  if (http_) (void)http_->Shutdown(Duration());
  return drained;
}

}  // namespace kovrin::gateway
