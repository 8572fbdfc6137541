// The assembled gateway: every component built from the start-up record, in a
// fixed order, owned for the life of the process, and the HTTP(S) listener in
// front of them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/local_writes.h"
#include "adapter/httpapi/message.h"
#include "base/time.h"
#include "gateway/config.h"
#include "gateway/freeze_state.h"
#include "gateway/hooks.h"
#include "logging/logging.h"
#include "port/payload_signer.h"

namespace kovrin::dbx {
class DB;
}
namespace kovrin::ledger {
class Ledger;
}
namespace kovrin::freeze {
class Manager;
}
namespace kovrin::redis {
class Client;
}
namespace kovrin::port {
class ArchiveReader;
class CASigner;
class LeaderElector;
class NetworkGranter;
class Notifier;
class RelayConsole;
class RootEnrollment;
class RootGuard;
class StateStore;
class UpdateChecker;
class WebSessions;
}  // namespace kovrin::port
namespace kovrin::enroll {
class Gate;
class Token;
}  // namespace kovrin::enroll
namespace kovrin::adapter::updatecheck {
class Checker;
}
namespace kovrin::orchestrator {
class Orchestrator;
}
namespace kovrin::adapter::audit {
class Forwarder;
}
namespace kovrin::adapter::repo {
class Store;
class SignerRegistry;
class EnrolledDeviceRegistry;
class ServerRegistry;
class Units;
class RecordWriter;
}  // namespace kovrin::adapter::repo
namespace kovrin::admin {
class Devices;
class Inventory;
class Lane;
class Signers;
class System;
}  // namespace kovrin::admin
namespace kovrin::adapter::httpapi {
class Router;
class Server;
}  // namespace kovrin::adapter::httpapi
namespace kovrin::adapter::castore {
class Hub;
class RoutedSigner;
}
namespace kovrin::adapter::cluster {
class RegistrySync;
class RootGuard;
class Tracker;
}  // namespace kovrin::adapter::cluster
namespace kovrin::adapter::acme {
class Manager;
}
namespace kovrin::adapter::notify {
class Dispatcher;
}
namespace kovrin::adapter::push {
class PushRoute;
class RelayEnroller;
class RelayRegistration;
}  // namespace kovrin::adapter::push
namespace kovrin::adapter::relaypending {
class Checker;
}
namespace kovrin::adapter::repo {
class NotifyStore;
class ClientPolicyStore;
}
namespace kovrin::gateway {

struct NativeAPIParts;
struct WebAPIParts;

// How long the shutdown lets requests in progress finish before it cuts their
// connections.
inline constexpr base::Duration kShutdownGrace = base::Duration::Seconds(30);

// Console settings, defaulted whether or not the console is enabled.
struct WebAdminSettings {
  bool enabled = false;
  base::Duration login_ttl;
  base::Duration session_ttl;
  bool require_pop = true;
  std::vector<std::string> allowed_origins;
};

class GatewayServer;
// Adjusts the finished server before NewServer returns it (tests).
using Option = std::function<void(GatewayServer&)>;

class GatewayServer {
 public:
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Makes the listener's TLS settings (the certificate and key files read and
  // checked, or the automatic mode's certificate manager), starts the tasks
  // that wait for serving (the relay's registration and approval watch, the
  // release check, the pending-customer watcher), then binds the listener,
  // which serves from then on; with automatic certificates, once ":443" is
  // bound, the ":80" challenge listener and the manager start. Errors, with
  // nothing bound: "listen tcp :8443: bind: Address already in use", an
  // unreadable or mismatched certificate, ...; a TLS failure starts no task.
  // Does nothing once listening or shut down.
  [[nodiscard]] Status Listen();

  // Listen when that has not been done, then warns ("ca_token_missing") when
  // no CA token is set, logs "gateway_listening" and serves until Shutdown.
  // Returns no error when serving ended because of Shutdown; otherwise
  // Listen's error.
  [[nodiscard]] Status Start();

  // Stops in this order: the listener stops accepting; the change tracker
  // closes (its parked long polls answer at once); requests in progress get
  // up to `grace` to finish against live components (then their connections
  // are cut); the approval engine stops (its sweeps end and signings under
  // way get a bounded wait, while the CA sessions still stand) and with it
  // its leader lease; the release checker; the relay's registration and
  // approval watch, the pending-customer watcher; the routed signer, then the CA
  // hub (the CA sessions end); the browser-session store, the notification
  // janitor, the SIEM forwarder, the ledger, the gateway key, the database
  // (every later call fails with dbx::ErrClosed(); SQLite's write-ahead log
  // is then in the database file); last the HTTP server ends. Returns the
  // drain's result ("shutdown: <n> connections cut after <grace>"). Safe to
  // call from any thread, more than once (later calls wait for the first);
  // also before Start, which then returns at once.
  Status Shutdown(base::Duration grace = kShutdownGrace);

  // The listener's bound address once serving ("127.0.0.1:40123"); "" before.
  std::string Addr() const;

  // Automatic certificates (AutocertDomain set): the certificate manager,
  // none in the other modes.
  adapter::acme::Manager* autocert() { return autocert_.get(); }
  // Tests only: the addresses of the HTTPS listener (":443") and of the
  // challenge listener (":80") in the automatic mode.
  void SetAutocertAddrs(std::string https_addr, std::string http_addr);

  // Called once by the start-up after Listen and before Start: while no
  // root signer exists (the record store's HasRoot; a failed lookup counts as
  // one), mints the root-enrolment token and prints the banner on `out`.
  void BootstrapRootEnrollment(std::FILE* out = stdout);

  // Components, for the options and for tests.
  dbx::DB& db() { return *db_; }
  ledger::Ledger& ledger() { return *ledger_; }
  freeze::Manager& freeze_manager() { return *freeze_; }
  adapter::castore::Hub& ca_hub() { return *ca_hub_; }
  // The engine's CA signer: the routed signer with Redis, else the hub.
  port::CASigner& ca_signer();
  adapter::cluster::Tracker& changes() { return *changes_; }
  // None without Redis.
  port::LeaderElector& leader() { return *leader_; }
  adapter::cluster::RegistrySync* registry_sync() { return registry_sync_.get(); }
  adapter::repo::SignerRegistry& signer_registry() { return *signers_; }
  adapter::repo::EnrolledDeviceRegistry& device_registry() { return *devices_; }
  adapter::repo::ServerRegistry& server_registry() { return *servers_; }
  const port::PayloadSigner& gateway_key() const { return *gateway_key_; }
  adapter::repo::Store& store() { return *store_; }
  adapter::audit::Forwarder& siem_forwarder() { return *siem_; }
  orchestrator::Orchestrator& orchestrator() { return *orchestrator_; }
  adapter::httpapi::Router& mux() { return *mux_; }
  const WebAdminSettings& web_settings() const { return web_cfg_; }
  adapter::updatecheck::Checker& updates() { return *updates_; }
  enroll::Token& root_enroll() { return *root_enroll_; }
  // The root-enrolment road of the client and phone API.
  port::RootEnrollment& root_enrollment();
  // None without a usable firewall hook.
  port::NetworkGranter* net_granter() { return net_granter_.get(); }
  // The team notification dispatcher, also the channel console.
  adapter::notify::Dispatcher& notifier() { return *notifier_; }
  adapter::repo::NotifyStore& notify_store() { return *notify_store_; }
  // None when client policy is switched off.
  adapter::repo::ClientPolicyStore* policy_store() { return policy_store_.get(); }
  ClientPolicyAdmin* client_policy() { return client_policy_.get(); }
  // The push route (every component's push sender and the relay status) and
  // the relay enroller of the admin actions.
  adapter::push::PushRoute& push_route() { return *push_route_; }
  adapter::push::RelayEnroller& relay_enroller() { return *relay_enroller_; }
  // None without [relay_admin] url and token.
  port::RelayConsole* relay_console() { return relay_console_.get(); }
  // The guard of every road to the first root signer.
  port::RootGuard& root_guard();
  // The change hooks' cell and the hooks made from it.
  const ChangeHooks& change_hooks() const { return change_hooks_; }
  // Seams the client and phone API fills: its NoteClientName (a CA's
  // version is a sighting of "ca-service") and its
  // RevalidatePendingIdentityCerts (run whenever a CA connection has been
  // registered). Set before serving starts.
  void SetNoteClientName(NoteClientNameFn fn) { note_client_name_ = std::move(fn); }
  void SetOnCAReady(std::function<void()> fn);

 private:
  friend Result<std::unique_ptr<GatewayServer>> NewServer(Config cfg, std::vector<Option> options);
  GatewayServer();

  // The first phase: every component built and wired, no task started. It
  // only calls the steps below in order; a step that fails leaves what was
  // built to the destructor.
  Status Build(Config cfg);
  // The second phase: the tasks of the components, in order (lease, routed
  // signer's worker, the engine's sweeps, the tracker's subscriber, the
  // registry sync, the SIEM forwarder, the browser-session janitor, the
  // notification janitor). No hook is set after this.
  Status StartTasks();
  Status OpenDatabase();
  // The ledger and the freeze state.
  Status OpenLedger();
  // The CA hub and its root-certificate and sighting hooks.
  void BuildCAHub();
  // With Redis the lease, the Redis state store and the routed signer, else
  // the in-memory store and a LocalLeader; the root guard; the change
  // tracker and the ledger's hook.
  Status BuildCluster();
  Status ConnectRedis();
  // The record store and its change hook.
  Status OpenStore();
  Status LoadRegistries();
  Status LoadGatewayKey();
  // The console settings and the browser-session store.
  void BuildWebSettings();
  // The team notification dispatcher and its store, the relay console.
  Status BuildNotifications(const logging::Logger& component_log);
  // The approval engine, with every collaborator.
  void BuildEngine();
  // With Redis: the registry sync, the record store's second hook.
  void BuildRegistrySync();
  Status LoadRules();
  // The release checker, the client-policy store and its admin.
  Status BuildClientPolicy(const logging::Logger& component_log);
  // The root-enrolment token and gate, the firewall hook granter and the
  // ledger of the admin actions.
  void BuildEnrollment(const logging::Logger& component_log);
  // The units of the record stores and the ledger, the admin lane on them
  // and the admin changes made on it.
  void BuildAdminChanges();
  void SetupRoutes();
  // The listener's address: ":443" (or the tests' own) with automatic
  // certificates, else the listen address.
  std::string ListenerAddr() const;
  Status BuildAutocert();
  void StartChallengeListener();
  // The client and phone API (native_api.cpp): built before the routes, then
  // mounted on the router and put in front of it.
  Status BuildNativeAPI();
  // The push sender, route, relay enroller and credential (push_relay.cpp).
  Status BuildPushRoute();
  // The relay operator console (with [relay_admin] url and token) and the
  // pending-customer watcher, which tells `notifier`.
  Status BuildRelayConsole(port::Notifier* notifier);
  Status MountNativeRoutes();
  adapter::httpapi::Handler NativeChain(adapter::httpapi::Handler next);
  // The one catalogue of signed admin actions (built before both APIs) and
  // the browser console API (web_api.cpp).
  void BuildActionCatalogue();
  Status BuildWebAPI();
  Status MountWebRoutes();

  Config cfg_;
  logging::Logger log_;  // the process default logger at build time
  int64_t cert_ttl_ = 0;  // seconds asked of the CA for every certificate
  WebAdminSettings web_cfg_;

  // Members in construction order, each after what it uses; destroyed the
  // other way round, so every component goes before what it uses, also
  // after a failed build. The database outlives them all (Shutdown closes
  // it, the object stays).
  // Filled with the tracker once it exists; the hooks capture it.
  ChangeHooks change_hooks_;
  NoteClientNameFn note_client_name_;  // empty until the client API exists
  // The sections of the admin lane (each from a unit's commit until memory
  // holds what it committed), which the registry sync waits for; outlives
  // every request and the sync.
  base::LocalWrites local_writes_;

  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<freeze::Manager> freeze_;
  // Mounted on "GET /v1/ca/ws"; its root-certificate hook reaches the signer
  // registry and the store, which exist before serving starts.
  std::unique_ptr<adapter::castore::Hub> ca_hub_;
  std::shared_ptr<redis::Client> redis_;  // none without a Redis address
  // One promotion to root at a time (with Redis, among every gateway).
  std::unique_ptr<adapter::cluster::RootGuard> root_guard_;
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<port::LeaderElector> leader_;  // the Redis lease, or a LocalLeader
  // In front of the hub for the engine; none without Redis.
  std::unique_ptr<adapter::castore::RoutedSigner> ca_router_;
  // Bumped by the ledger, record-store and freeze hooks.
  std::unique_ptr<adapter::cluster::Tracker> changes_;
  std::unique_ptr<adapter::repo::Store> store_;
  std::unique_ptr<adapter::repo::SignerRegistry> signers_;
  std::unique_ptr<adapter::repo::EnrolledDeviceRegistry> devices_;
  std::unique_ptr<adapter::repo::ServerRegistry> servers_;
  std::unique_ptr<port::PayloadSigner> gateway_key_;
  // The one push sender of every component; the enroller switches it. The
  // registration task waits for serving.
  std::unique_ptr<adapter::push::PushRoute> push_route_;
  std::unique_ptr<adapter::push::RelayEnroller> relay_enroller_;
  std::unique_ptr<adapter::push::RelayRegistration> relay_start_;
  std::unique_ptr<adapter::repo::NotifyStore> notify_store_;
  std::unique_ptr<adapter::notify::Dispatcher> notifier_;  // on notify_store_
  // The relay sender built from the settings when it has an audit key, else
  // none; owned by the push route.
  port::ArchiveReader* archive_reader_ = nullptr;
  std::unique_ptr<port::RelayConsole> relay_console_;  // none without [relay_admin]
  std::unique_ptr<adapter::relaypending::Checker> relay_pending_;  // runs only with the console
  std::unique_ptr<orchestrator::Orchestrator> orchestrator_;  // on every component above
  // The record store's second hook; none without Redis. Not stopped by
  // Shutdown; destroyed before the engine, registries and tracker it feeds.
  std::unique_ptr<adapter::cluster::RegistrySync> registry_sync_;
  std::unique_ptr<adapter::audit::Forwarder> siem_;
  std::unique_ptr<port::WebSessions> web_store_;
  std::unique_ptr<adapter::updatecheck::Checker> updates_;
  // None when client policy is switched off; the admin on the store, the
  // device registry and the release checker.
  std::unique_ptr<adapter::repo::ClientPolicyStore> policy_store_;
  std::unique_ptr<ClientPolicyAdmin> client_policy_;
  std::unique_ptr<enroll::Token> root_enroll_;
  std::unique_ptr<enroll::Gate> root_gate_;
  std::unique_ptr<port::NetworkGranter> net_granter_;  // none without a usable hook
  // The one road of every admin change: units of record writes and ledger
  // entries over the stores above and the ledger, the lane on them (with
  // local_writes_), and the changes of each area, made on it.
  std::unique_ptr<adapter::repo::Units> units_;
  std::unique_ptr<admin::Lane> admin_lane_;
  // The typed writes on the shared database, each a statement of its own:
  // what a device's requests tell of it.
  std::unique_ptr<adapter::repo::RecordWriter> record_writes_;
  std::unique_ptr<admin::Devices> admin_devices_;
  std::unique_ptr<admin::Signers> signer_changes_;
  // The freeze state the system's changes change and the native API reads.
  std::unique_ptr<ManagerFreezeState> admin_freeze_;
  std::unique_ptr<admin::System> admin_system_;
  // The changes of servers, groups and rules, on the registry and the engine.
  std::unique_ptr<admin::Inventory> admin_inventory_;
  std::unique_ptr<NativeAPIParts> native_;
  std::unique_ptr<WebAPIParts> web_;
  std::unique_ptr<adapter::httpapi::Router> mux_;
  adapter::httpapi::Handler handler_;  // the chain in front of mux_
  adapter::httpapi::BlockingCheck blocking_;  // which requests handler_ serves without blocking
  // The automatic mode's certificate manager and the listeners' addresses.
  std::shared_ptr<adapter::acme::Manager> autocert_;
  std::string autocert_https_addr_ = ":443";
  std::string autocert_http_addr_ = ":80";
  // The challenge listener: started with serving, never shut down.
  std::unique_ptr<adapter::httpapi::Server> challenge_http_;

  // Serialises Listen's bind with Shutdown; guards shut_down_ and http_.
  mutable std::mutex shutdown_mu_;
  bool shut_down_ = false;
  std::unique_ptr<adapter::httpapi::Server> http_;  // made by Listen
};

// Builds the gateway from the start-up record in two phases. First every
// component is built and wired: database, ledger, freeze manager, CA hub
// (mounted first; its root-certificate and sighting hooks), with Redis the
// leader lease, the Redis state store and the routed signer (else the
// in-memory store and a LocalLeader), root guard, change tracker with the
// ledger's and record store's hooks, registries loaded from the store,
// gateway key, push route, browser-session store, the team notification
// dispatcher, the engine with every collaborator, with Redis the registry
// sync (the store's second hook), SIEM forwarder, the rules loaded into the
// engine and checked, release checker, client-policy store and its admin,
// root-enrolment token, firewall hook granter and routes. Then the
// components' tasks start. The options run last, in order. Errors (the build
// stops at the first, and what was built is closed and freed): "open
// database: ...", "ping database: ...", "init ledger: ...", "connect redis
// <addr>: ...", "init store: ...", "load <kind>: ...", "init gateway key:
// ...", "init notify secret key: ...", the channel store's and the
// client-policy store's own.
Result<std::unique_ptr<GatewayServer>> NewServer(Config cfg, std::vector<Option> options = {});

}  // namespace kovrin::gateway
