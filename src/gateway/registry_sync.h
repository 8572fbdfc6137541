// The registry sync: carries every change of a signer, enrolled device,
// server, server group or access rule from the gateway that wrote it to
// every other gateway on the same Redis server. The writer publishes
// {"kind","op","id","src"} on "kovrin:registry" from the record store's
// change hook (after the change tracker's hook has counted the change);
// each other gateway reloads the record from the shared database into its
// registries or its rule list (or removes it) and then wakes its long polls
// through the change tracker. Its own messages (by instance id) are dropped.
//
// A subscription that is lost is made again, with a pause that doubles from
// 1 s up to 30 s while attempts fail; after every subscription, the first
// included, every record kind is reloaded whole (records gone from the
// database are removed), so that a message missed while the subscription
// was down never leaves a revoked signer usable here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"

namespace kovrin::redis {
class Client;
class OrderedSender;
class Subscriber;
}  // namespace kovrin::redis
namespace kovrin::port {
class Approvals;
}
namespace kovrin::adapter::repo {
class Store;
class SignerRegistry;
class EnrolledDeviceRegistry;
class ServerRegistry;
}  // namespace kovrin::adapter::repo

namespace kovrin::gateway {

inline constexpr base::Duration kRegistryPublishTimeout = base::Duration::Seconds(2);

struct RegistrySyncOptions {
  std::string channel = "kovrin:registry";
  // "" draws a random UUID.
  std::string instance_id;
  base::Duration resubscribe_delay = base::Duration::Seconds(1);
  base::Duration resubscribe_max_delay = base::Duration::Seconds(30);
  logging::Logger logger = logging::Default();  // "component" "regsync" is added
  // Announcements are queued on it (behind the change tracker's counts of
  // the same changes) and the writer does not wait for Redis; none: sent in
  // the writer's flow. Must outlive the sync.
  redis::OrderedSender* sender = nullptr;
};

class RegistrySync {
 public:
  // Collaborators must outlive the sync.
  RegistrySync(std::shared_ptr<redis::Client> rdb, adapter::repo::Store& store, adapter::repo::SignerRegistry& signers,
               adapter::repo::EnrolledDeviceRegistry& devices, adapter::repo::ServerRegistry& servers,
               port::Approvals& engine, RegistrySyncOptions options = {});
  // Stop().
  ~RegistrySync();
  RegistrySync(const RegistrySync&) = delete;
  RegistrySync& operator=(const RegistrySync&) = delete;

  // Called with the record kind after a change from another gateway was
  // applied here (the tracker's Wake). Set before Start.
  void SetOnWake(std::function<void(std::string_view kind)> on_wake);

  // The record store's change hook: announces one change (2 s time-out,
  // since the writer may hold a registry's lock; or queued on the sender); a
  // failure is logged as "regsync_publish_error".
  void Publish(std::string_view kind, std::string_view op, std::string_view id);

  // Starts the subscriber task.
  Status Start();
  // Ends it; the gateway leaves it running until the process ends.
  void Stop();

  // One received change; the subscriber's path.
  void Apply(std::string_view kind, std::string_view op, std::string_view id, std::string_view src);
  // Reloads every record kind from the store and wakes each kind.
  void ReloadAll();

  const std::string& instance_id() const { return self_; }

 private:
  void OnMessage(std::string_view payload);
  void Wake(std::string_view kind);

  const std::shared_ptr<redis::Client> rdb_;
  adapter::repo::Store& store_;
  adapter::repo::SignerRegistry& signers_;
  adapter::repo::EnrolledDeviceRegistry& devices_;
  adapter::repo::ServerRegistry& servers_;
  port::Approvals& engine_;
  const RegistrySyncOptions opts_;
  const std::string self_;
  const logging::Logger log_;
  std::function<void(std::string_view)> on_wake_;  // set before Start, read by the subscriber only
  std::unique_ptr<redis::Subscriber> subscriber_;
};

}  // namespace kovrin::gateway
