#include "gateway/server.h"

#include <algorithm>
#include <filesystem>

#include "adapter/audit/forwarder.h"
#include "adapter/castore/hub.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/state/state_store.h"
#include "adapter/state/web_session_store.h"
#include "adapter/updatecheck/checker.h"
#include "base/strings.h"
#include "core/access/rule.h"
#include "dbx/db.h"
#include "enroll/enroll.h"
#include "freeze/freeze.h"
#include "gateway/native_api.h"
#include "gateway/net_granter.h"
#include "gateway/ca_hooks.h"
#include "gatewaykey/gatewaykey.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/ca_signer.h"
#include "redis/client.h"

namespace kovrin::gateway {
namespace {

constexpr const char* kComponent = "component";
constexpr Duration kDefaultLoginTTL = Duration::Minutes(2);
constexpr Duration kDefaultSessionTTL = Duration::Minutes(30);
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
  for (auto& opt : options) opt(*s);
  return s;
}

Status GatewayServer::Build(Config cfg) {
  cfg_ = std::move(cfg);
  log_ = logging::Default();

  if (auto st = OpenDatabase(); !st) return st;

  auto ledger = ledger::Ledger::OpenWithDB(*db_);
  if (!ledger) return ledger.error().Wrap("init ledger");
  ledger_ = std::move(*ledger);

  // The freeze state is this process's own; every change is reported.
  freeze_ = std::make_unique<freeze::Manager>();
  freeze_->SetOnChange([this](freeze::State state, const freeze::FreezeEvent& event) {
    log_.Warn("freeze_state_changed",
              {{kComponent, "freeze"}, {"state", std::string(freeze::String(state))}, {"details", event.Details}});
  });

  // No client-certificate requirement here: CA services present the token.
  ca_hub_ = adapter::castore::NewHub(cfg_.CAToken, false);
  ca_hub_->SetOnRootCerts([this](std::vector<Bytes> certs) {
    PromoteRootFromCACerts(*signers_, *store_, log_, certs);
  });

  cert_ttl_ = cfg_.CertTTL > 0 ? cfg_.CertTTL : kDefaultCertTTL;

  if (auto st = BuildStateStore(); !st) return st;
  leader_ = std::make_unique<orchestrator::LocalLeader>();
  orchestrator::Options engine_opts;
  engine_opts.logger = log_;
  orchestrator_ = std::make_unique<orchestrator::Orchestrator>(*ca_hub_, ledger_.get(), *freeze_, cert_ttl_, *state_,
                                                               *leader_, std::move(engine_opts));

  auto store = adapter::repo::New(*db_, log_);
  if (!store) return store.error().Wrap("init store");
  store_ = std::move(*store);

  if (auto st = LoadRegistries(); !st) return st;
  orchestrator_->SetRegistries(signers_.get(), devices_.get());
  orchestrator_->SetServerRegistry(servers_.get());

  gatewaykey::Config key_cfg = cfg_.GatewayKey;
  if (key_cfg.KeyPath.empty()) key_cfg.KeyPath = std::string(kDefaultGatewayKeyPath);
  auto key = gatewaykey::New(key_cfg, log_);
  if (!key) return key.error().Wrap("init gateway key");
  gateway_key_ = std::move(*key);
  cfg_.GatewayKey.KeyPath = key_cfg.KeyPath;
  orchestrator_->SetGatewayKey(gateway_key_.get());
  log_.Info("gateway_identity", {{kComponent, "gateway_key"},
                                 {"fingerprint", gateway_key_->KeyID()},
                                 {"source", gateway_key_->Source()},
                                 {"type", gateway_key_->KeyType()}});

  siem_ = adapter::audit::Forwarder::New(*ledger_, cfg_.SIEMURL, "", gateway_key_.get());
  siem_->Start();

  if (auto st = LoadRules(); !st) return st;

  web_cfg_.enabled = cfg_.WebAdminEnabled;
  web_cfg_.login_ttl = cfg_.WebLoginTTL < Duration::Nanoseconds(1) ? kDefaultLoginTTL : cfg_.WebLoginTTL;
  web_cfg_.session_ttl = cfg_.WebSessionTTL < Duration::Nanoseconds(1) ? kDefaultSessionTTL : cfg_.WebSessionTTL;
  web_cfg_.require_pop = cfg_.WebRequirePoP;
  web_cfg_.allowed_origins = cfg_.WebAllowedOrigins;

  // Built always, also with the console off: phone-proposed actions and the
  // nonces of signed requests live here too.
  web_store_ = std::make_unique<adapter::state::WebSessionStore>();
  web_store_->StartJanitor();
  if (web_cfg_.enabled) {
    log_.Info("webadmin_enabled", {{kComponent, "gateway"},
                                   {"login_ttl", web_cfg_.login_ttl.String()},
                                   {"session_ttl", web_cfg_.session_ttl.String()},
                                   {"require_pop", web_cfg_.require_pop},
                                   {"origins", web_cfg_.allowed_origins}});
  }

  // The components from here on log through the configured logger.
  const logging::Logger component_log = cfg_.Logger ? *cfg_.Logger : log_;

  if (auto st = BuildNotifier(component_log); !st) return st;
  notifier_->StartJanitor(leader_.get(), kNotifyRetention);
  orchestrator_->SetNotifier(notifier_.get());

  // Checks nothing before Start.
  updates_ = adapter::updatecheck::Checker::New(cfg_.Version.empty() ? std::string(kVersion) : cfg_.Version,
                                                cfg_.UpdateCheckURL, cfg_.UpdateCheckEnabled,
                                                component_log.With({{kComponent, "update_check"}}));

  root_enroll_ = std::make_unique<enroll::Token>(enroll::kTokenTTL);
  root_gate_ = std::make_unique<enroll::Gate>(*root_enroll_, *store_, log_);

  net_granter_ = BuildNetGranter(cfg_.NetAccess, component_log.With({{kComponent, "netaccess"}}));

  if (auto st = BuildNativeAPI(); !st) return st;
  SetupRoutes();
  // Every collaborator of the engine is set: its sweeps may run.
  orchestrator_->Start();
  return Ok();
}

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
  if (auto st = db_->Ping(); !st) {
    (void)db_->Close();
    return st.error().Wrap("ping database");
  }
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

Status GatewayServer::BuildNotifier(const logging::Logger& log) {
  std::string key_path = cfg_.NotifySecretKeyPath;
  if (key_path.empty()) {
    key_path = (std::filesystem::path(cfg_.GatewayKey.KeyPath).parent_path() / "notify_secret.key").string();
  }
  auto box = adapter::notify::LoadOrCreateSecretBox(key_path);
  if (!box) return box.error().Wrap("init notify secret key");
  auto store = adapter::repo::NewNotifyStore(*db_, std::make_shared<adapter::notify::SecretBox>(std::move(*box)));
  if (!store) return store.error();
  notify_store_ = std::move(*store);

  std::string console_url = cfg_.NotifyConsoleURL;
  if (console_url.empty()) {
    for (const auto& origin : cfg_.WebAllowedOrigins) {
      if (!origin.empty() && origin != "*") {
        console_url = origin;
        break;
      }
    }
  }
  adapter::notify::Settings settings;
  settings.gateway_key_id = gateway_key_->KeyID();
  settings.console_url = std::move(console_url);
  settings.gateway_url = cfg_.PublicURL;
  settings.allow_private_targets = cfg_.NotifyAllowPrivateTargets;
  notifier_ = adapter::notify::Dispatcher::New(*notify_store_, std::move(settings), log);

  const logging::Logger notify_log = log.With({{kComponent, "notify"}});
  auto channels = notifier_->Channels();
  if (!channels) {
    notify_log.Error("notify_channels_unreadable",
                     {{"error", channels.error().message()},
                      {"key_path", key_path},
                      {"hint", "restore the notify secret key from backup, or delete and re-add the channels"}});
    return Ok();
  }
  if (channels->empty()) {
    notify_log.Info("notify_no_channels", {{"note", "no team channel will ring; add one in the web-admin console"}});
    return Ok();
  }
  const auto unreadable = std::count_if(channels->begin(), channels->end(), [](const port::ChannelView& v) {
    return v.Target == adapter::notify::kUnreadableTarget;
  });
  if (unreadable > 0) {
    // Every gateway on one database must hold the same key: a channel saved
    // by one opens on another only with its key.
    notify_log.Warn("notify_channels_unreadable_at_start",
                    {{"unreadable", static_cast<int64_t>(unreadable)},
                     {"total", static_cast<int64_t>(channels->size())},
                     {"key_path", key_path},
                     {"hint",
                      "restore the notify secret key from backup, or re-enter those channels in the console; "
                      "gateways that share a database need the same notify_secret.key"}});
  }
  notify_log.Info("notify_channels", {{"count", static_cast<int64_t>(channels->size())},
                                      {"allow_private_targets", cfg_.NotifyAllowPrivateTargets}});
  return Ok();
}

Status GatewayServer::BuildStateStore() {
  if (cfg_.RedisAddr.empty()) {
    state_ = adapter::state::NewMemStore();
    return Ok();
  }
  redis::Options opts;
  opts.Addr = cfg_.RedisAddr;
  opts.Password = cfg_.RedisPassword;
  opts.DB = static_cast<int>(cfg_.RedisDB);
  redis_ = std::make_shared<redis::Client>(opts);
  if (auto st = redis_->Ping(); !st) return st.error().Wrap(StrCat("connect redis ", cfg_.RedisAddr));
  log_.Info("statestore_redis", {{kComponent, "gateway"}, {"addr", cfg_.RedisAddr}, {"mode", "multi-gateway HA"}});
  state_ = adapter::state::NewRedisStore(redis_, "kovrin", log_);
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
  const core::access::ApproverRoleLookup approver_role =
      [this](std::string_view signer_id) -> std::optional<std::string> {
    auto s = signers_->Get(signer_id);
    if (s == nullptr) return std::nullopt;
    return s->Role;
  };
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
  const logging::Logger access_log = cfg_.Logger ? *cfg_.Logger : log_;
  handler_ = http::RequestLog(access_log, http::Recover(NativeChain(mux_->AsHandler())));
}

Status GatewayServer::Start() {
  namespace http = adapter::httpapi;
  http::ServerOptions opts;
  opts.addr = cfg_.ListenAddr.empty() ? std::string(kDefaultListenAddr) : cfg_.ListenAddr;
  opts.logger = log_;
  if (updates_) updates_->Start();
  const bool tls_files = !cfg_.TLSCertFile.empty() || !cfg_.TLSKeyFile.empty();
  // Written before the socket is bound, so a failure to bind follows it.
  log_.Info("gateway_listening", {{kComponent, "gateway"},
                                  {"addr", opts.addr},
                                  {"tls", tls_files ? "manual" : "none"},
                                  {"note", "waiting for CA on /v1/ca/ws"}});
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return Ok();
    if (tls_files) {
      // A certificate without its key (or the reverse) refuses to start
      // rather than serve plain HTTP where TLS was asked for.
      auto tls = http::LoadTLSFiles(cfg_.TLSCertFile, cfg_.TLSKeyFile);
      if (!tls) return tls.error();
      opts.tls = *tls;
    }
    http_ = std::make_unique<http::Server>(std::move(opts), handler_);
    if (auto st = http_->Start(); !st) return st;
  }
  // Only Shutdown ends serving.
  http_->Wait();
  return Ok();
}

port::RootEnrollment& GatewayServer::root_enrollment() { return *root_gate_; }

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

  // Each component refuses cleanly once closed, so a request still in
  // progress gets an error, never a freed object. The engine stops before
  // the CA hub closes, so that signings under way may still finish; closing
  // the hub ends the CA sessions and releases their waiting requests. The
  // release checker finishes a check in progress, within its own time-out.
  // The SIEM forwarder reads the ledger, so it stops before the ledger closes.
  if (orchestrator_) orchestrator_->Stop();
  if (ca_hub_) (void)ca_hub_->Close();
  if (updates_) updates_->Stop();
  if (web_store_) web_store_->Close();
  if (notifier_) notifier_->StopJanitor();
  if (siem_) siem_->Stop();
  if (ledger_) (void)ledger_->Close();
  if (gateway_key_) (void)gateway_key_->Close();
  if (http_) return http_->Shutdown(grace);
  return Ok();
}

}  // namespace kovrin::gateway
