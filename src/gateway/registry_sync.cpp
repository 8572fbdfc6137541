/*
 * Keeps this gateway's in-memory signers, devices, servers, groups and rules in step with the
 * shared database by way of Redis messages. Publish sends a change made here; the subscriber set
 * up by Start passes incoming ones through OnMessage to Apply, which loads the named record from
 * the store. A message carries an id and no record data, so the database stays the only source.
 * ReloadAll compares whole tables after each subscription.
 */
#include "gateway/registry_sync.h"

#include <set>
#include <utility>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "base/bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "port/approvals.h"
#include "redis/client.h"
#include "redis/ordered_sender.h"
#include "redis/subscriber.h"

namespace kovrin::gateway {
namespace {

namespace repo = adapter::repo;

std::string DrawID(std::string id) {
  if (!id.empty()) return id;
  auto uuid = base::NewUUID();
  return uuid ? *uuid : std::string("regsync-without-uuid");
}

}  // namespace

// The initialiser order matters: self_ and log_ read opts_, so opts_ has to stay declared before
// them in the class.
RegistrySync::RegistrySync(std::shared_ptr<redis::Client> rdb, repo::Store& store, repo::SignerRegistry& signers,
                           repo::EnrolledDeviceRegistry& devices, repo::ServerRegistry& servers,
                           port::Approvals& engine, RegistrySyncOptions options)
    : rdb_(std::move(rdb)),
      store_(store),
      signers_(signers),
      devices_(devices),
      servers_(servers),
      engine_(engine),
      opts_(std::move(options)),
      self_(DrawID(opts_.instance_id)),
      log_(opts_.logger.With({{"component", "regsync"}})) {}

RegistrySync::~RegistrySync() { Stop(); }

void RegistrySync::SetOnWake(std::function<void(std::string_view)> on_wake) { on_wake_ = std::move(on_wake); }

void RegistrySync::Publish(std::string_view kind, std::string_view op, std::string_view id) {
  if (!rdb_) return;
  json::Writer w;
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("op", op);
  w.Field("id", id);
  w.Field("src", self_);
  w.EndObject();
  // Owns copies of the three views, because the sender may report a failure after Publish has
  // returned and the caller's strings are gone.
  auto failed = [log = log_, kind = std::string(kind), op = std::string(op), id = std::string(id)](const Error& e) {
    log.Warn("regsync_publish_error", {{"kind", kind}, {"op", op}, {"id", id}, {"error", e.message()}});
  };
  if (opts_.sender != nullptr) {
    opts_.sender->Send({"PUBLISH", opts_.channel, w.Take()}, [failed](Result<redis::Reply> r) {
      if (!r) failed(r.error());
    });
    return;
  }
  // Without a sender the caller waits here for the reply, up to the time-out; an error is only
  // logged, so the change itself stands.
  auto r = rdb_->Do({"PUBLISH", opts_.channel, w.Take()}, kRegistryPublishTimeout);
  if (!r) failed(r.error());
}

Status RegistrySync::Start() {
  if (!rdb_) return Error("registry sync needs Redis");
  redis::SubscriberOptions o;
  o.Channels = {opts_.channel};
  o.OnMessage = [this](std::string_view, std::string_view payload) { OnMessage(payload); };
  // The reload runs once the channel is already subscribed. In the reverse order, a change written
  // between the load and the subscription would show up in neither.
  o.OnSubscribed = [this] {
    log_.Info("regsync_subscribed", {{"channel", opts_.channel}, {"instance", self_.substr(0, 8)}});
    ReloadAll();
  };
  o.OnError = [this](const Error& e) {
    log_.Error("regsync_subscribe_failed", {{"channel", opts_.channel}, {"error", e.message()}});
  };
  o.Resubscribe = true;
  o.ResubscribeDelay = opts_.resubscribe_delay;
  o.ResubscribeMaxDelay = opts_.resubscribe_max_delay;
  subscriber_ = rdb_->NewSubscriber(std::move(o));
  return subscriber_->Start();
}

void RegistrySync::Stop() {
  if (subscriber_) subscriber_->Stop();
}

void RegistrySync::OnMessage(std::string_view payload) {
  auto v = json::Parse(payload);
  // Payloads that are not a JSON object, or whose fields the reader rejects below, are dropped
  // without a log line.
  if (!v || !v->is_object()) return;
  json::ObjectReader r(*v);
  std::string kind, op, id, src;
  r.Field("kind", kind);
  r.Field("op", op);
  r.Field("id", id);
  r.Field("src", src);
  if (!r.ok()) return;
  Apply(kind, op, id, src);
}

void RegistrySync::Wake(std::string_view kind) {
  if (on_wake_) on_wake_(kind);
}

void RegistrySync::Apply(std::string_view kind, std::string_view op, std::string_view id, std::string_view src) {
  if (src == self_) return;
  const bool del = op == repo::kOpDelete;
  // A delete counts as applied even if the id is unknown here, an update only once its record was
  // loaded. If a record is updated and then deleted before the first message is handled, the load
  // finds nothing, nobody is woken, and the delete message that follows does the removal.
  bool applied = del;
  if (kind == repo::kKindRule) {
    // In each load branch the first test is for a failed load and the second for a record that
    // does not exist; both leave the current entry alone.
    if (del) {
      engine_.DeleteRule(id);
    } else if (auto rule = store_.LoadRule(id); rule && *rule) {
      engine_.UpdateRule(std::make_shared<const core::access::ConditionAccessRule>(std::move(**rule)));
      applied = true;
    }
  } else if (kind == repo::kKindGroup) {
    if (del) {
      servers_.RemoveGroupLocal(id);
    } else if (auto g = store_.LoadGroup(id); g && *g) {
      servers_.ReplaceGroup(std::move(**g));
      applied = true;
    }
  } else if (kind == repo::kKindServer) {
    if (del) {
      servers_.RemoveServerLocal(id);
    } else if (auto s = store_.LoadServer(id); s && *s) {
      servers_.ReplaceServer(std::move(**s));
      applied = true;
    }
  } else if (kind == repo::kKindDevice) {
    if (del) {
      devices_.Delete(id);
    } else if (auto d = store_.LoadDevice(id); d && *d) {
      devices_.Replace(std::move(**d));
      applied = true;
    }
  } else if (kind == repo::kKindSigner) {
    if (del) {
      signers_.Delete(id);
    } else if (auto s = store_.LoadSigner(id); s && *s) {
      signers_.Replace(std::move(**s));
      applied = true;
    }
  } else {
    return;
  }
  if (applied) Wake(kind);
}

void RegistrySync::ReloadAll() {
  // Each kind on its own: a kind whose load fails keeps what it has.
  if (auto signers = store_.LoadSigners()) {
    // With A and B held here and B and C in the database, B and C are put in place, then A is
    // removed because its id is not in the set. A load that succeeds with no rows therefore clears
    // the kind.
    std::set<std::string> ids;
    for (auto& s : *signers) {
      ids.insert(s.SignerID);
      signers_.Replace(std::move(s));
    }
    for (const auto& s : signers_.List()) {
      if (!ids.contains(s->SignerID)) signers_.Delete(s->SignerID);
    }
    Wake(repo::kKindSigner);
  } else {
    log_.Warn("regsync_reload_failed", {{"kind", std::string(repo::kKindSigner)}, {"error", signers.error().message()}});
  }
  if (auto devices = store_.LoadDevices()) {
    std::set<std::string> ids;
    for (auto& d : *devices) {
      ids.insert(d.DeviceID);
      devices_.Replace(std::move(d));
    }
    for (const auto& d : devices_.List()) {
      if (!ids.contains(d->DeviceID)) devices_.Delete(d->DeviceID);
    }
    Wake(repo::kKindDevice);
  } else {
    log_.Warn("regsync_reload_failed", {{"kind", std::string(repo::kKindDevice)}, {"error", devices.error().message()}});
  }
  // Groups before servers (a server needs its group); removals the other
  // way round.
  auto groups = store_.LoadGroups();
  // A failed group load is passed on as the server result, without querying servers. Both loads
  // must succeed before either kind is touched, so servers are not matched against a
  // half-refreshed set of groups.
  auto servers = groups ? store_.LoadServers() : Result<std::vector<core::server::Server>>(groups.error());
  if (groups && servers) {
    std::set<std::string> group_ids, server_ids;
    for (auto& g : *groups) {
      group_ids.insert(g.ID);
      servers_.ReplaceGroup(std::move(g));
    }
    for (auto& s : *servers) {
      server_ids.insert(s.ID);
      servers_.ReplaceServer(std::move(s));
    }
    for (const auto& s : servers_.ListServers()) {
      if (!server_ids.contains(s->ID)) servers_.RemoveServerLocal(s->ID);
    }
    for (const auto& g : servers_.ListGroups()) {
      if (!group_ids.contains(g->ID)) servers_.RemoveGroupLocal(g->ID);
    }
    Wake(repo::kKindGroup);
    Wake(repo::kKindServer);
  } else {
    // Logged under the server kind for both; the error tells which load failed.
    log_.Warn("regsync_reload_failed",
              {{"kind", std::string(repo::kKindServer)},
               {"error", groups ? servers.error().message() : groups.error().message()}});
  }
  if (auto rules = store_.LoadRules()) {
    std::set<std::string> ids;
    for (auto& r : *rules) {
      ids.insert(r.ID);
      engine_.UpdateRule(std::make_shared<const core::access::ConditionAccessRule>(std::move(r)));
    }
    for (const auto& r : engine_.Rules()) {
      if (!ids.contains(r->ID)) engine_.DeleteRule(r->ID);
    }
    Wake(repo::kKindRule);
  } else {
    log_.Warn("regsync_reload_failed", {{"kind", std::string(repo::kKindRule)}, {"error", rules.error().message()}});
  }
}

}  // namespace kovrin::gateway
