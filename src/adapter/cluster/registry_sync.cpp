#include "adapter/cluster/registry_sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/local_writes.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "port/approvals.h"
#include "port/record_sync.h"
#include "redis/client.h"
#include "redis/ordered_sender.h"
#include "redis/subscriber.h"

namespace kovrin::adapter::cluster {
namespace {

using core::access::ConditionAccessRule;
using core::device::EnrolledDevice;
using core::server::Server;
using core::server::ServerGroup;
using core::signer::SignerRecord;

std::string DrawID(std::string id) {
  if (!id.empty()) return id;
  auto uuid = crypto::NewUUID();
  return uuid ? *uuid : std::string("regsync-without-uuid");
}

bool KnownKind(std::string_view kind) {
  return kind == port::kKindSigner || kind == port::kKindDevice || kind == port::kKindGroup ||
         kind == port::kKindServer || kind == port::kKindRule;
}

// Whether two snapshots hold the same record. The last-seen time and the
// count of wrong codes change in memory on every request of a peer without
// a database write; they do not make a record a different one, or a peer
// that keeps calling would never be brought up to date.
bool SameRecord(const SignerRecord& a, const SignerRecord& b) {
  SignerRecord x = a;
  x.LastSeen = b.LastSeen;
  x.VerifyAttempts = b.VerifyAttempts;
  return x == b;
}
bool SameRecord(const EnrolledDevice& a, const EnrolledDevice& b) {
  EnrolledDevice x = a;
  x.LastSeen = b.LastSeen;
  x.VerifyAttempts = b.VerifyAttempts;
  return x == b;
}
bool SameRecord(const ServerGroup& a, const ServerGroup& b) { return a == b; }
bool SameRecord(const Server& a, const Server& b) { return a == b; }
bool SameRecord(const ConditionAccessRule& a, const ConditionAccessRule& b) { return a == b; }

// Whether memory still holds what a step noted (`noted`, null: absent).
template <class Record>
bool Unchanged(const Record* now, const std::shared_ptr<const Record>& noted) {
  if (now == nullptr || noted == nullptr) return now == nullptr && noted == nullptr;
  return now == noted.get() || SameRecord(*now, *noted);
}

// What one kind's reconcile needs of its registry: noting, reading and the
// conditional install.
template <class Record>
struct KindOps {
  std::string_view kind;
  std::function<std::string(const Record&)> id_of;
  std::function<bool(std::string_view, const std::function<bool(const Record*)>&, std::optional<Record>)> replace_if;
};

// Step 4 for one record: installs `read` (nullopt: removes) unless the
// record was touched by a local write or memory no longer holds `noted`.
// Returns whether memory changed; `left` is set when the record was left
// alone for a local write.
template <class Record>
bool Install(const KindOps<Record>& ops, const std::string& id, const std::shared_ptr<const Record>& noted,
             std::optional<Record> read, const std::set<std::pair<std::string, std::string>>& touched, bool& left) {
  left = false;
  if (touched.contains({std::string(ops.kind), id})) {
    left = true;
    return false;
  }
  // Nothing to do when memory already holds what the database holds.
  if (read ? (noted != nullptr && SameRecord(*noted, *read)) : noted == nullptr) return false;
  const bool changed =
      ops.replace_if(id, [&](const Record* now) { return Unchanged(now, noted); }, std::move(read));
  if (!changed) {
    // Either memory moved on after the step looked (a local write, newer
    // than the database read) or it is already what was read.
    left = true;
  }
  return changed;
}

}  // namespace

RegistrySync::RegistrySync(std::shared_ptr<redis::Client> rdb, port::RecordLoader& store, port::SignerSync& signers,
                           port::DeviceSync& devices, port::ServerSync& servers, port::Approvals& engine,
                           RegistrySyncOptions options)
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
  {
    std::lock_guard lock(touched_mu_);
    if (watching_) touched_.emplace(std::string(kind), std::string(id));
  }
  if (!rdb_) return;
  json::Writer w;
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("op", op);
  w.Field("id", id);
  w.Field("src", self_);
  w.EndObject();
  auto failed = [log = log_, kind = std::string(kind), op = std::string(op), id = std::string(id)](const Error& e) {
    log.Warn("regsync_publish_error", {{"kind", kind}, {"op", op}, {"id", id}, {"error", e.message()}});
  };
  if (opts_.sender != nullptr) {
    opts_.sender->Send({"PUBLISH", opts_.channel, w.Take()}, [failed](Result<redis::Reply> r) {
      if (!r) failed(r.error());
    });
    return;
  }
  auto r = rdb_->Do({"PUBLISH", opts_.channel, w.Take()}, kRegistryPublishTimeout);
  if (!r) failed(r.error());
}

Status RegistrySync::Start() {
  if (!rdb_) return Error("registry sync needs Redis");
  (void)worker_.Start([this](std::stop_token stop) { Run(stop); });
  redis::SubscriberOptions o;
  o.Channels = {opts_.channel};
  o.OnMessage = [this](std::string_view, std::string_view payload) { OnMessage(payload); };
  o.OnSubscribed = [this] {
    log_.Info("regsync_subscribed", {{"channel", opts_.channel}, {"instance", self_.substr(0, 8)}});
    // Whatever was queued before is covered by the whole reconcile, which
    // reads the database only after this subscription stands.
    std::lock_guard lock(queue_mu_);
    full_ = true;
    pending_.clear();
    queued_.notify_all();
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
  worker_.Stop();
}

void RegistrySync::OnMessage(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !v->is_object()) return;
  json::ObjectReader r(*v);
  std::string kind, op, id, src;
  r.Field("kind", kind);
  r.Field("op", op);
  r.Field("id", id);
  r.Field("src", src);
  if (!r.ok() || src == self_ || !KnownKind(kind)) return;
  Queue({{std::move(kind), std::move(id)}});
}

void RegistrySync::Queue(std::set<Item> items) {
  if (items.empty()) return;
  std::lock_guard lock(queue_mu_);
  pending_.merge(items);
  queued_.notify_all();
}

void RegistrySync::Wake(std::string_view kind) {
  if (on_wake_) on_wake_(kind);
}

void RegistrySync::Run(std::stop_token stop) {
  Duration pause = opts_.retry_delay;
  // Records whose load failed, tried again once `retry_at` has come; other
  // changes go on meanwhile, so one record that cannot be read holds up no
  // other.
  std::set<Item> retry;
  std::chrono::steady_clock::time_point retry_at;
  const bool periodic = opts_.reconcile_every > Duration();
  // The next whole reconcile of its own; the first comes with the first
  // subscription.
  auto full_at = std::chrono::steady_clock::now() + opts_.reconcile_every.chrono();
  while (!stop.stop_requested()) {
    bool full = false;
    std::set<Item> items;
    {
      std::unique_lock lock(queue_mu_);
      auto ready = [&] { return full_ || !pending_.empty(); };
      if (retry.empty() && !periodic) {
        if (!queued_.wait(lock, stop, ready)) return;
      } else {
        auto until = retry.empty() ? full_at : periodic ? std::min(retry_at, full_at) : retry_at;
        queued_.wait_until(lock, stop, until, ready);
        if (stop.stop_requested()) return;
      }
      if (periodic && std::chrono::steady_clock::now() >= full_at) full_ = true;
      full = std::exchange(full_, false);
      if (!full) items.swap(pending_);
    }
    if (full) full_at = std::chrono::steady_clock::now() + opts_.reconcile_every.chrono();
    if (full) {
      retry.clear();  // the whole reconcile covers them
    } else if (!retry.empty() && std::chrono::steady_clock::now() >= retry_at) {
      items.insert(retry.begin(), retry.end());
      retry.clear();
    }
    if (!full && items.empty()) continue;
    std::set<Item> failed, again;
    bool ok = true;
    {
      std::lock_guard step(step_mu_);
      ok = full ? ReconcileAll(again).ok() : ReconcileItems(items, failed, again).ok();
    }
    Queue(std::move(again));
    if (ok) {
      if (retry.empty()) pause = opts_.retry_delay;
      continue;
    }
    if (full) {
      // The database fails as a whole: the next whole reconcile after a
      // pause (Stop cuts it short).
      std::unique_lock lock(queue_mu_);
      full_ = true;
      queued_.wait_for(lock, stop, pause.chrono(), [] { return false; });
    } else {
      retry.insert(failed.begin(), failed.end());
      retry_at = std::chrono::steady_clock::now() + pause.chrono();
    }
    pause = std::min(pause * 2, opts_.retry_max_delay);
  }
}

std::set<RegistrySync::Item> RegistrySync::Ordered(const std::function<void()>& note,
                                                   const std::function<void()>& read) {
  // Watching starts before memory is noted, so that no local write that
  // reaches the database after the noting goes unseen.
  {
    std::lock_guard lock(touched_mu_);
    watching_ = true;
    touched_.clear();
  }
  note();
  // Writes whose section was open when memory was noted are now in the
  // database; the read sees them.
  if (opts_.writes != nullptr) opts_.writes->WaitForEarlier();
  read();
  if (opts_.after_read) opts_.after_read();
  // A local write that reached the database before the read ended has noted
  // its record by the end of its section.
  if (opts_.writes != nullptr) opts_.writes->WaitForEarlier();
  std::lock_guard lock(touched_mu_);
  watching_ = false;
  return std::exchange(touched_, {});
}

namespace {

KindOps<SignerRecord> SignerOps(port::SignerSync& r) {
  return {port::kKindSigner, [](const SignerRecord& s) { return s.SignerID; },
          [&r](std::string_view id, const std::function<bool(const SignerRecord*)>& still,
               std::optional<SignerRecord> rec) { return r.ReplaceIf(id, still, std::move(rec)); }};
}
KindOps<EnrolledDevice> DeviceOps(port::DeviceSync& r) {
  return {port::kKindDevice, [](const EnrolledDevice& d) { return d.DeviceID; },
          [&r](std::string_view id, const std::function<bool(const EnrolledDevice*)>& still,
               std::optional<EnrolledDevice> rec) { return r.ReplaceIf(id, still, std::move(rec)); }};
}
KindOps<ServerGroup> GroupOps(port::ServerSync& r) {
  return {port::kKindGroup, [](const ServerGroup& g) { return g.ID; },
          [&r](std::string_view id, const std::function<bool(const ServerGroup*)>& still,
               std::optional<ServerGroup> rec) { return r.ReplaceGroupIf(id, still, std::move(rec)); }};
}
KindOps<Server> ServerOps(port::ServerSync& r) {
  return {port::kKindServer, [](const Server& s) { return s.ID; },
          [&r](std::string_view id, const std::function<bool(const Server*)>& still, std::optional<Server> rec) {
            return r.ReplaceServerIf(id, still, std::move(rec));
          }};
}
KindOps<ConditionAccessRule> RuleOps(port::Approvals& e) {
  return {port::kKindRule, [](const ConditionAccessRule& r) { return r.ID; },
          [&e](std::string_view id, const std::function<bool(const ConditionAccessRule*)>& still,
               std::optional<ConditionAccessRule> rec) {
            core::access::RulePtr p =
                rec ? std::make_shared<const ConditionAccessRule>(std::move(*rec)) : nullptr;
            return e.ReplaceRuleIf(id, still, std::move(p));
          }};
}

// One kind of a whole reconcile: what memory held, what the database holds.
template <class Record>
struct WholeKind {
  std::vector<std::pair<std::string, std::shared_ptr<const Record>>> noted;  // in memory's order
  Result<std::vector<Record>> read = std::vector<Record>{};
  std::set<std::string, std::less<>> stored;  // the ids read, kept by the upserts
};

template <class Ptr>
std::vector<std::pair<std::string, Ptr>> Note(const std::vector<Ptr>& list, auto id_of) {
  std::vector<std::pair<std::string, Ptr>> out;
  out.reserve(list.size());
  for (const Ptr& p : list) out.emplace_back(id_of(*p), p);
  return out;
}

// Step 4 of a whole reconcile for one kind, upserts (`upserts`) or removals
// (`!upserts`); records left alone go to `again` when a write already in
// memory was the reason.
template <class Record>
bool InstallWhole(const KindOps<Record>& ops, WholeKind<Record>& k, bool upserts,
                  const std::set<std::pair<std::string, std::string>>& touched,
                  std::set<std::pair<std::string, std::string>>& again) {
  std::map<std::string, std::shared_ptr<const Record>, std::less<>> noted(k.noted.begin(), k.noted.end());
  bool changed = false;
  bool left = false;
  if (upserts) {
    for (const Record& rec : *k.read) k.stored.insert(ops.id_of(rec));
    for (Record& rec : *k.read) {
      const std::string id = ops.id_of(rec);
      auto it = noted.find(id);
      changed |= Install(ops, id, it == noted.end() ? nullptr : it->second, std::optional<Record>(std::move(rec)),
                         touched, left);
      if (left && touched.contains({std::string(ops.kind), id})) again.emplace(std::string(ops.kind), id);
    }
    return changed;
  }
  for (const auto& [id, ptr] : k.noted) {
    if (k.stored.contains(id)) continue;
    changed |= Install(ops, id, ptr, std::optional<Record>(), touched, left);
    if (left && touched.contains({std::string(ops.kind), id})) again.emplace(std::string(ops.kind), id);
  }
  return changed;
}

}  // namespace

Status RegistrySync::ReconcileAll(std::set<Item>& again) {
  const auto signer_ops = SignerOps(signers_);
  const auto device_ops = DeviceOps(devices_);
  const auto group_ops = GroupOps(servers_);
  const auto server_ops = ServerOps(servers_);
  const auto rule_ops = RuleOps(engine_);

  WholeKind<SignerRecord> signers;
  WholeKind<EnrolledDevice> devices;
  WholeKind<ServerGroup> groups;
  WholeKind<Server> servers;
  WholeKind<ConditionAccessRule> rules;
  // Steps 1 to 3: what memory holds, then what the database holds.
  const std::set<Item> touched = Ordered(
      [&] {
        signers.noted = Note(signers_.List(), signer_ops.id_of);
        devices.noted = Note(devices_.List(), device_ops.id_of);
        groups.noted = Note(servers_.ListGroups(), group_ops.id_of);
        servers.noted = Note(servers_.ListServers(), server_ops.id_of);
        rules.noted = Note(engine_.Rules(), rule_ops.id_of);
      },
      [&] {
        signers.read = store_.LoadSigners();
        devices.read = store_.LoadDevices();
        groups.read = store_.LoadGroups();
        servers.read = store_.LoadServers();
        rules.read = store_.LoadRules();
      });

  // Step 4, each kind on its own: a kind whose load failed keeps what it
  // has. Groups before servers (a server needs its group); removals the
  // other way round.
  std::vector<std::string> failed;
  auto failed_kind = [&](std::string_view kind, const Error& e) {
    log_.Warn("regsync_reload_failed", {{"kind", std::string(kind)}, {"error", e.message()}});
    failed.emplace_back(kind);
  };
  auto whole = [&](const auto& ops, auto& k) {
    if (!k.read) {
      failed_kind(ops.kind, k.read.error());
      return;
    }
    InstallWhole(ops, k, true, touched, again);
    InstallWhole(ops, k, false, touched, again);
    Wake(ops.kind);
  };
  whole(signer_ops, signers);
  whole(device_ops, devices);
  if (groups.read && servers.read) {
    InstallWhole(group_ops, groups, true, touched, again);
    InstallWhole(server_ops, servers, true, touched, again);
    InstallWhole(server_ops, servers, false, touched, again);
    InstallWhole(group_ops, groups, false, touched, again);
    Wake(port::kKindGroup);
    Wake(port::kKindServer);
  } else {
    failed_kind(port::kKindServer, groups.read ? servers.read.error() : groups.read.error());
  }
  whole(rule_ops, rules);
  if (!failed.empty()) {
    std::string kinds;
    for (const std::string& k : failed) kinds += (kinds.empty() ? "" : ", ") + k;
    return Error(StrCat("reload of ", kinds, " failed"));
  }
  return Ok();
}

Status RegistrySync::ReconcileItems(const std::set<Item>& items, std::set<Item>& failed, std::set<Item>& again) {
  const auto signer_ops = SignerOps(signers_);
  const auto device_ops = DeviceOps(devices_);
  const auto group_ops = GroupOps(servers_);
  const auto server_ops = ServerOps(servers_);
  const auto rule_ops = RuleOps(engine_);

  // One record of each item, noted, read and installed in the three steps.
  struct One {
    Item item;
    std::function<void()> note;
    std::function<void()> read;
    std::function<Status()> status;
    std::function<bool(const std::set<Item>&, bool&)> install;
  };
  std::vector<One> ones;
  auto plan = [&](const Item& item, const auto& ops, auto get, auto loader) {
    using Record = typename std::remove_cvref_t<decltype(*get(item.second))>;
    auto read = std::make_shared<Result<std::optional<Record>>>(std::optional<Record>());
    auto noted = std::make_shared<std::shared_ptr<const Record>>();
    One o;
    o.item = item;
    o.note = [noted, get, id = item.second] { *noted = get(id); };
    o.read = [read, loader, id = item.second] { *read = loader(id); };
    o.status = [read]() -> Status {
      if (!*read) return read->error();
      return Ok();
    };
    o.install = [read, noted, ops, id = item.second](const std::set<Item>& touched, bool& left) {
      return Install(ops, id, *noted, std::move(**read), touched, left);
    };
    ones.push_back(std::move(o));
  };
  for (const Item& item : items) {
    const auto& [kind, id] = item;
    if (kind == port::kKindSigner) {
      plan(item, signer_ops, [this](std::string_view i) { return signers_.Get(i); },
           [this](const std::string& i) { return store_.LoadSigner(i); });
    } else if (kind == port::kKindDevice) {
      plan(item, device_ops, [this](std::string_view i) { return devices_.Get(i); },
           [this](const std::string& i) { return store_.LoadDevice(i); });
    } else if (kind == port::kKindGroup) {
      plan(item, group_ops, [this](std::string_view i) { return servers_.GetGroup(i); },
           [this](const std::string& i) { return store_.LoadGroup(i); });
    } else if (kind == port::kKindServer) {
      plan(item, server_ops, [this](std::string_view i) { return servers_.GetServer(i); },
           [this](const std::string& i) { return store_.LoadServer(i); });
    } else if (kind == port::kKindRule) {
      plan(item, rule_ops, [this](std::string_view i) { return engine_.GetRule(i); },
           [this](const std::string& i) { return store_.LoadRule(i); });
    }
  }
  if (ones.empty()) return Ok();

  const std::set<Item> touched = Ordered(
      [&] {
        for (One& o : ones) o.note();
      },
      [&] {
        for (One& o : ones) o.read();
      });

  std::set<std::string> woken;
  for (One& o : ones) {
    if (auto st = o.status(); !st) {
      log_.Warn("regsync_load_failed", {{"kind", o.item.first}, {"id", o.item.second}, {"error", st.error().message()}});
      failed.insert(o.item);
      continue;
    }
    bool left = false;
    o.install(touched, left);
    if (left && touched.contains(o.item)) again.insert(o.item);
    woken.insert(o.item.first);
  }
  for (const std::string& kind : woken) Wake(kind);
  if (!failed.empty()) return Error(StrCat("load of ", failed.size(), " changed records failed"));
  return Ok();
}

Status RegistrySync::Apply(std::string_view kind, std::string_view, std::string_view id, std::string_view src) {
  if (src == self_ || !KnownKind(kind)) return Ok();
  std::set<Item> failed, again;
  Status st = Ok();
  {
    std::lock_guard step(step_mu_);
    st = ReconcileItems({{std::string(kind), std::string(id)}}, failed, again);
  }
  Queue(std::move(again));
  return st;
}

Status RegistrySync::ReloadAll() {
  std::set<Item> again;
  Status st = Ok();
  {
    std::lock_guard step(step_mu_);
    st = ReconcileAll(again);
  }
  Queue(std::move(again));
  return st;
}

}  // namespace kovrin::adapter::cluster
