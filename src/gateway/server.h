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
#include "adapter/httpapi/message.h"
#include "base/time.h"
#include "gateway/config.h"
#include "logging/logging.h"

namespace kovrin::dbx {
class DB;
}
namespace kovrin::ledger {
class Ledger;
}
namespace kovrin::freeze {
class Manager;
}
namespace kovrin::gatewaykey {
class Signer;
}
namespace kovrin::redis {
class Client;
}
namespace kovrin::port {
class CASigner;
class LeaderElector;
class NetworkGranter;
class RootEnrollment;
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
}  // namespace kovrin::adapter::repo
namespace kovrin::adapter::httpapi {
class Router;
class Server;
}  // namespace kovrin::adapter::httpapi
namespace kovrin::adapter::castore {
class Hub;
}
namespace kovrin::adapter::notify {
class Dispatcher;
}
namespace kovrin::adapter::repo {
class NotifyStore;
}

namespace kovrin::gateway {

struct NativeAPIParts;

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

  // Starts the tasks that wait for serving, logs "gateway_listening", binds
  // the listener and serves until Shutdown. Returns no error when serving
  // ended because of Shutdown; otherwise the error that ended it ("listen tcp
  // :8443: bind: Address already in use", an unreadable certificate, ...).
  [[nodiscard]] Status Start();

  // Stops the components in order (the approval engine and its sweeps, the
  // CA link, the release checker, the browser-session store, the notification
  // janitor, the SIEM forwarder, the ledger, the gateway key), then shuts the
  // HTTP server down:
  // the listener closes at once, requests in progress get up to `grace` to
  // finish. Safe to call from any thread, more than once (later calls wait for
  // the first); also before Start, which then returns at once.
  Status Shutdown(base::Duration grace = kShutdownGrace);

  // The listener's bound address once serving ("127.0.0.1:40123"); "" before.
  std::string Addr() const;

  // Called once by the start-up after the build and before Start: while no
  // root signer exists (the record store's HasRoot; a failed lookup counts as
  // one), mints the root-enrolment token and prints the banner on `out`.
  void BootstrapRootEnrollment(std::FILE* out = stdout);

  // Components, for the options and for tests.
  dbx::DB& db() { return *db_; }
  ledger::Ledger& ledger() { return *ledger_; }
  freeze::Manager& freeze_manager() { return *freeze_; }
  adapter::castore::Hub& ca_hub() { return *ca_hub_; }
  const gatewaykey::Signer& gateway_key() const { return *gateway_key_; }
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

 private:
  friend Result<std::unique_ptr<GatewayServer>> NewServer(Config cfg, std::vector<Option> options);
  GatewayServer();

  Status Build(Config cfg);
  Status OpenDatabase();
  Status BuildStateStore();
  Status BuildNotifier(const logging::Logger& log);
  Status LoadRegistries();
  Status LoadRules();
  void SetupRoutes();
  // The client and phone API (native_api.cpp): built before the routes, then
  // mounted on the router and put in front of it.
  Status BuildNativeAPI();
  Status MountNativeRoutes();
  adapter::httpapi::Handler NativeChain(adapter::httpapi::Handler next);

  Config cfg_;
  logging::Logger log_;  // the process default logger at build time
  int64_t cert_ttl_ = 0;  // seconds asked of the CA for every certificate
  WebAdminSettings web_cfg_;

  // Members in construction order, but for the approval engine, declared
  // after everything it uses though built earlier; destroyed the other way
  // round, so every component goes before what it uses. The database
  // outlives them all.
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<freeze::Manager> freeze_;
  // Mounted on "GET /v1/ca/ws"; its root-certificate hook reaches the signer
  // registry and the store, which exist before serving starts.
  std::unique_ptr<adapter::castore::Hub> ca_hub_;
  std::shared_ptr<redis::Client> redis_;  // none without a Redis address
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<port::LeaderElector> leader_;
  std::unique_ptr<adapter::repo::Store> store_;
  std::unique_ptr<adapter::repo::SignerRegistry> signers_;
  std::unique_ptr<adapter::repo::EnrolledDeviceRegistry> devices_;
  std::unique_ptr<adapter::repo::ServerRegistry> servers_;
  std::unique_ptr<gatewaykey::Signer> gateway_key_;
  std::unique_ptr<adapter::repo::NotifyStore> notify_store_;
  std::unique_ptr<adapter::notify::Dispatcher> notifier_;  // on notify_store_
  std::unique_ptr<orchestrator::Orchestrator> orchestrator_;  // built after the state store
  std::unique_ptr<adapter::audit::Forwarder> siem_;
  std::unique_ptr<port::WebSessions> web_store_;
  std::unique_ptr<adapter::updatecheck::Checker> updates_;
  std::unique_ptr<enroll::Token> root_enroll_;
  std::unique_ptr<enroll::Gate> root_gate_;
  std::unique_ptr<port::NetworkGranter> net_granter_;  // none without a usable hook
  std::unique_ptr<NativeAPIParts> native_;
  std::unique_ptr<adapter::httpapi::Router> mux_;
  adapter::httpapi::Handler handler_;  // the chain in front of mux_

  // Serialises Start's bind with Shutdown; guards shut_down_ and http_.
  mutable std::mutex shutdown_mu_;
  bool shut_down_ = false;
  std::unique_ptr<adapter::httpapi::Server> http_;  // made by Start
};

// Builds the gateway from the start-up record: database, ledger, freeze
// manager, CA link, approval state (memory or Redis) and the approval engine,
// record store and registries, gateway key, SIEM forwarder, the rules loaded
// into the engine and checked, browser-session store, the team notification
// dispatcher (its secret key file, the channel store, the hourly janitor on
// the leader; the engine's notifier), release checker, root-enrolment token,
// firewall hook granter, routes and the HTTP server; the engine's sweeps start
// once all of it is built. Errors (the build stops at the first): "open
// database: ...", "ping database: ...", "init ledger: ...", "connect redis
// <addr>: ...", "init store: ...", "load <kind>: ...", "init gateway key:
// ...", "init notify secret key: ...", "init notify schema: ...". The options
// run last, in order.
Result<std::unique_ptr<GatewayServer>> NewServer(Config cfg, std::vector<Option> options = {});

}  // namespace kovrin::gateway
