// The registry sync: carries every change of a signer, enrolled device,
// server, server group or access rule from the gateway that wrote it to
// every other gateway on the same Redis server. The writer publishes
// {"kind","op","id","src"} on "kovrin:registry" from the record store's
// change hook (after the change tracker's hook has counted the change);
// each other gateway reconciles the record with the shared database (loads
// it, and installs it in its registries or its rule list, or removes it when
// the database no longer has it) and then wakes its long polls through the
// change tracker. Its own messages (by instance id) are dropped.
//
// A subscription that is lost is made again, with a pause that doubles from
// 1 s up to 30 s while attempts fail; after every subscription, the first
// included, every record kind is reconciled whole (records gone from the
// database are removed), so that a change published while the subscription
// was down never leaves a revoked signer usable here. Every 10 s besides
// (`reconcile_every`), the whole reconcile runs again: a change that was
// committed but never announced (its writer was killed in between, or its
// PUBLISH failed) reaches this gateway within that time.
//
// Local writers change memory first and the database after, while the sync
// reads the database and then changes memory; a step of the sync (one record
// or every record) is ordered with them so that it never undoes a local
// write or brings back a local delete:
//   1. it notes what memory holds for the records it will touch;
//   2. it waits until every local write section open at that moment has
//      ended (`base::LocalWrites`: those writes are then in the database);
//   3. it reads the database, waits for the sections open during the read
//      once more, and
//   4. installs what it read only where memory still holds what it noted in
//      step 1 and no local write of the record reached the database since
//      then (the record store's hook, seen here as Publish); in one hold of
//      the registry's write lock (`ReplaceIf`).
// A record left alone in step 4 holds a local write made after step 1,
// which is newer than anything missed from other gateways (those were
// written before the subscription that scheduled the step); one left alone
// because a local write of it reached the database during the step (that
// write may have been in memory before step 1) is reconciled again later.
//
// Steps run on a worker thread of the sync, one at a time: messages are
// queued as they arrive and reconciled in batches (one pair of waits per
// batch). A load that fails is logged ("regsync_load_failed",
// "regsync_reload_failed") and retried after a pause that doubles from 1 s
// up to 30 s; the records keep what they had meanwhile, and other received
// changes go on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/background_task.h"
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
class DeviceSync;
class RecordLoader;
class ServerSync;
class SignerSync;
}  // namespace kovrin::port

namespace kovrin::base {
class LocalWrites;
}  // namespace kovrin::base

namespace kovrin::adapter::cluster {

inline constexpr base::Duration kRegistryPublishTimeout = base::Duration::Seconds(2);

struct RegistrySyncOptions {
  std::string channel = "kovrin:registry";
  // "" draws a random UUID.
  std::string instance_id;
  base::Duration resubscribe_delay = base::Duration::Seconds(1);
  base::Duration resubscribe_max_delay = base::Duration::Seconds(30);
  // How often every record kind is reconciled whole besides, so that a
  // change whose announcement never came (its writer died between its
  // commit and the PUBLISH, or the PUBLISH failed) reaches this gateway
  // within that time; zero: only after each subscription.
  base::Duration reconcile_every = base::Duration::Seconds(10);
  // The pause before a failed load is tried again, doubling while loads
  // keep failing.
  base::Duration retry_delay = base::Duration::Seconds(1);
  base::Duration retry_max_delay = base::Duration::Seconds(30);
  logging::Logger logger = logging::Default();  // "component" "regsync" is added
  // Announcements are queued on it (behind the change tracker's counts of
  // the same changes) and the writer does not wait for Redis; none: sent in
  // the writer's flow. Must outlive the sync.
  redis::OrderedSender* sender = nullptr;
  // The sections of this gateway's local writers; none: there are no local
  // writers to wait for. Must outlive the sync.
  base::LocalWrites* writes = nullptr;
  // Tests only: runs in each step after the database was read and before
  // anything read is installed.
  std::function<void()> after_read;
};

class RegistrySync {
 public:
  // Collaborators must outlive the sync. `rdb` may be null for a sync that
  // is only driven by hand (Apply, ReloadAll).
  // `store` is the shared database's record store, the others this gateway's
  // registries and its engine's rule list (port/record_sync.h).
  RegistrySync(std::shared_ptr<redis::Client> rdb, port::RecordLoader& store, port::SignerSync& signers,
               port::DeviceSync& devices, port::ServerSync& servers, port::Approvals& engine,
               RegistrySyncOptions options = {});
  // Stop().
  ~RegistrySync();
  RegistrySync(const RegistrySync&) = delete;
  RegistrySync& operator=(const RegistrySync&) = delete;

  // Called with the record kind after a change from another gateway was
  // reconciled here (the tracker's Wake). Set before Start.
  void SetOnWake(std::function<void(std::string_view kind)> on_wake);

  // The record store's change hook, after every local write that reached
  // the database: notes the write for a step in progress, then announces it
  // (2 s time-out, since the writer may hold a registry's lock; or queued on
  // the sender); a failure is logged as "regsync_publish_error".
  void Publish(std::string_view kind, std::string_view op, std::string_view id);

  // Starts the worker and the subscriber task.
  Status Start();
  // Ends both; the gateway leaves them running until the process ends.
  void Stop();

  // One received change, reconciled at once on the caller's thread (own
  // changes and unknown kinds are ignored; `op` is not trusted, the database
  // is). A failed load is its error; nothing changed then.
  Status Apply(std::string_view kind, std::string_view op, std::string_view id, std::string_view src);
  // Every record kind reconciled whole on the caller's thread, and each kind
  // woken. A kind whose load fails keeps what it has; the error names it.
  Status ReloadAll();

  const std::string& instance_id() const { return self_; }

 private:
  using Item = std::pair<std::string, std::string>;  // kind, id

  void OnMessage(std::string_view payload);
  void Wake(std::string_view kind);
  void Run(std::stop_token stop);
  // The two steps; the caller holds step_mu_. Items left alone because of a
  // local write already in memory when the step looked go to `again`.
  Status ReconcileAll(std::set<Item>& again);
  Status ReconcileItems(const std::set<Item>& items, std::set<Item>& failed, std::set<Item>& again);
  // Steps 1 to 3 of a step: watching local writes, `note` (memory), the
  // wait, `read` (the database), the wait; the records touched meanwhile.
  std::set<Item> Ordered(const std::function<void()>& note, const std::function<void()>& read);
  void Queue(std::set<Item> items);

  const std::shared_ptr<redis::Client> rdb_;
  port::RecordLoader& store_;
  port::SignerSync& signers_;
  port::DeviceSync& devices_;
  port::ServerSync& servers_;
  port::Approvals& engine_;
  const RegistrySyncOptions opts_;
  const std::string self_;
  const logging::Logger log_;
  std::function<void(std::string_view)> on_wake_;  // set before Start, read by steps only

  // One step at a time (the worker, or a caller of Apply and ReloadAll).
  std::mutex step_mu_;

  // Local writes that reached the database while a step runs. Lock order:
  // step_mu_, then touched_mu_; Publish takes touched_mu_ alone.
  std::mutex touched_mu_;
  bool watching_ = false;      // guarded by touched_mu_
  std::set<Item> touched_;     // guarded by touched_mu_

  // The worker's queue; queue_mu_ is taken alone.
  std::mutex queue_mu_;
  std::condition_variable_any queued_;
  bool full_ = false;          // guarded by queue_mu_: a whole reconcile is due
  std::set<Item> pending_;     // guarded by queue_mu_

  std::unique_ptr<redis::Subscriber> subscriber_;
  base::BackgroundTask worker_;  // last: stopped and joined before the fields above go
};

}  // namespace kovrin::adapter::cluster
