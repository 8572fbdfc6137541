/*
 * Joins stores, the signer registry and the freeze manager to the rest of the gateway by closures,
 * one adapter and one builder. The change hooks read one shared atomic tracker pointer, so hooks
 * handed out at start begin to bump once SetTracker stores a tracker. ClientPolicyAdmin forwards
 * to the policy store and joins device and release data to it only for the overview. BuildNotifier
 * works in a fixed order: the secret key, the store sealed with it, the dispatcher on that store,
 * and last a channel report that cannot fail the build.
 */
#include "gateway/hooks.h"

#include <algorithm>
#include <filesystem>

#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/signer_registry.h"
#include "freeze/freeze.h"

namespace kovrin::gateway {

// The cell is shared rather than a plain member because each hook keeps its own reference to it.
// It starts as null, which Bump's closure treats as "no tracker yet".
ChangeHooks::ChangeHooks() : cell_(std::make_shared<Cell>(nullptr)) {}

// The release store pairs with the acquire load in Bump, so a thread that sees the pointer also
// sees the tracker fully built. Storing nullptr does not wait for a hook that has already loaded
// the old pointer; the tracker must live until such calls return.
void ChangeHooks::SetTracker(port::ChangeTracker* tracker) { cell_->store(tracker, std::memory_order_release); }

std::function<void(std::string_view)> ChangeHooks::Bump() const {
  return [cell = cell_](std::string_view kind) {
    // One load serves both the test and the call. Loading twice would let SetTracker(nullptr) come
    // in between and leave a null pointer to call through.
    if (port::ChangeTracker* t = cell->load(std::memory_order_acquire)) t->Incr(kind);
  };
}

std::function<void(freeze::State, const freeze::FreezeEvent&)> ChangeHooks::OnFreezeChange(logging::Logger log) const {
  return [bump = Bump(), log = std::move(log)](freeze::State state, const freeze::FreezeEvent& event) {
    // The log line does not depend on the tracker, so a freeze change during start is still logged
    // when the bump does nothing.
    log.Warn("freeze_state_changed",
             {{"component", "freeze"}, {"state", std::string(freeze::String(state))}, {"details", event.Details}});
    bump("freeze");
  };
}

std::function<void(std::string_view)> ChangeHooks::OnLedgerChange() const { return Bump(); }

std::function<void(std::string_view, std::string_view, std::string_view)> ChangeHooks::OnRecordChange() const {
  // The operation and the id are dropped because revisions count per kind: creating one record and
  // deleting another of the same kind bump the same name twice.
  return [bump = Bump()](std::string_view kind, std::string_view, std::string_view) { bump(kind); };
}

std::function<void(std::string_view)> ChangeHooks::OnNotifyStoreChange() const { return Bump(); }

std::function<void(std::string_view)> ChangeHooks::OnClientPolicyChange() const { return Bump(); }

core::access::ApproverRoleLookup ApproverRole(const port::SignerLookup& signers) {
  // The closure keeps a reference, so `signers` must outlive it. It asks the registry at each call
  // instead of copying roles up front. A known signer with an empty role gives "", which differs
  // from the nullopt of an unknown id.
  return [&signers](std::string_view signer_id) -> std::optional<std::string> {
    port::SignerPtr s = signers.Get(signer_id);
    if (s == nullptr) return std::nullopt;
    return s->Role;
  };
}

void OnPushTokenUnregistered(port::SignerChanges& changes, std::string_view push_token) {
  // A change that could not be made was logged; the next push to the token
  // is refused again, and clears it then.
  static_cast<void>(changes.ClearPushToken(push_token));
}

void NoteCASighting(const NoteClientNameFn& note_client_name, std::string_view version) {
  // Calling an empty std::function throws, hence the test.
  if (note_client_name) note_client_name("ca-service", version);
}

ClientPolicyAdmin::ClientPolicyAdmin(adapter::repo::ClientPolicyStore& store, const port::DeviceLookup& devices,
                                     ReleasedFn released, const base::Clock& clock)
    : store_(&store), devices_(&devices), released_(std::move(released)), clock_(&clock) {}

std::optional<core::device::ClientPolicy> ClientPolicyAdmin::ClientPolicy(std::string_view component) {
  return store_->ClientPolicy(component);
}

std::vector<core::device::EnrolledDevice> ClientPolicyAdmin::Fleet() {
  std::vector<core::device::EnrolledDevice> out;
  // Copies each device, so the caller's list stays as it was when the registry changes later.
  for (const port::DevicePtr& d : devices_->List()) out.push_back(*d);
  return out;
}

core::device::ClientPolicyOverview ClientPolicyAdmin::ClientPolicyOverview(Time now) {
  // The fleet is copied once before the join, so the whole overview is computed from the same list
  // of devices.
  const std::vector<core::device::EnrolledDevice> devices = Fleet();
  adapter::repo::ClientPolicyStore* store = store_;
  auto overview = core::device::OverviewClientPolicies(
      [store](std::string_view component) { return store->ClientPolicy(component); }, devices, now);
  if (released_) {
    // Overwrites Latest even when the release is unknown: the component then shows "" and not what
    // the join put there.
    for (auto& c : overview.Components) c.Latest = released_(c.Component);
  }
  return overview;
}

Status ClientPolicyAdmin::ClearClientPolicy(std::string_view component) { return store_->ClearClientPolicy(component); }

Status ClientPolicyAdmin::SetClientPolicy(const core::device::ClientPolicy& policy) {
  return store_->SetClientPolicy(policy);
}

void ClientPolicyAdmin::SetOnChange(std::function<void(std::string_view topic)> hook) {
  // The hook is kept by the store, not here, so setting it through one copy of this adapter sets
  // it for the others on the same store.
  store_->SetOnChange(std::move(hook));
}

std::string NotifyConsoleURL(const Config& cfg) {
  if (!cfg.NotifyConsoleURL.empty()) return cfg.NotifyConsoleURL;
  for (const auto& origin : cfg.WebAllowedOrigins) {
    // With no URL set and the origins "*", "" and X, the result is X. "*" stands for any origin
    // and so gives a link no address to open.
    if (!origin.empty() && origin != "*") return origin;
  }
  return "";
}

std::string NotifySecretKeyPath(const Config& cfg, std::string_view gateway_key_path) {
  if (!cfg.NotifySecretKeyPath.empty()) return cfg.NotifySecretKeyPath;
  // "data/gateway.key" gives "data/notify_secret.key"; a bare "gateway.key" has an empty parent
  // and gives "notify_secret.key" in the working directory. Moving the gateway key without this
  // file separates the stored channels from the key that sealed them.
  return (std::filesystem::path(gateway_key_path).parent_path() / "notify_secret.key").string();
}

Result<NotifierParts> BuildNotifier(dbx::DB& db, std::string_view gateway_key_path, std::string_view gateway_key_id,
                                    const logging::Logger& log, std::function<void(std::string_view)> on_change,
                                    const Config& cfg) {
  const std::string key_path = NotifySecretKeyPath(cfg, gateway_key_path);
  auto box = adapter::notify::LoadOrCreateSecretBox(key_path);
  if (!box) return box.error().Wrap("init notify secret key");
  auto store = adapter::repo::NewNotifyStore(db, std::make_shared<adapter::notify::SecretBox>(std::move(*box)));
  if (!store) return store.error();
  NotifierParts parts;
  parts.store = std::move(*store);
  if (on_change) parts.store->SetOnChange(std::move(on_change));

  adapter::notify::Settings settings;
  settings.gateway_key_id = std::string(gateway_key_id);
  settings.console_url = NotifyConsoleURL(cfg);
  settings.gateway_url = cfg.PublicURL;
  settings.allow_private_targets = cfg.NotifyAllowPrivateTargets;
  // The dispatcher refers to the store by address. Moving `parts` out keeps that address, since
  // the store sits behind a unique_ptr, and the dispatcher, declared after the store, is destroyed
  // before it.
  parts.dispatcher = adapter::notify::Dispatcher::New(*parts.store, std::move(settings), log);

  const logging::Logger notify_log = log.With({{"component", "notify"}});
  auto channels = parts.dispatcher->Channels();
  if (!channels) {
    notify_log.Error("notify_channels_unreadable",
                     {{"error", channels.error().message()},
                      {"key_path", key_path},
                      {"hint", "restore the notify secret key from backup, or delete and re-add the channels"}});
    // Ends the report, not the build: the caller still gets the store and the dispatcher, which
    // the repair named in the hint works on.
    return parts;
  }
  if (channels->empty()) {
    notify_log.Info("notify_no_channels", {{"note", "no team channel will ring; add one in the web-admin console"}});
    return parts;
  }
  // A channel whose target cannot be opened is still listed, with a marker in place of the target,
  // so counting markers counts the damaged channels. Of three channels with one damaged, the error
  // says 1 of 3 and the line after it still counts 3.
  const auto unreadable = std::count_if(channels->begin(), channels->end(), [](const port::ChannelView& v) {
    return v.Target == adapter::notify::kUnreadableTarget;
  });
  if (unreadable > 0) {
    notify_log.Error("notify_channels_unreadable",
                     {{"unreadable", static_cast<int64_t>(unreadable)},
                      {"total", static_cast<int64_t>(channels->size())},
                      {"key_path", key_path},
                      {"hint", "restore the notify secret key from backup, or re-enter those channels in the console"}});
  }
  notify_log.Info("notify_channels", {{"count", static_cast<int64_t>(channels->size())},
                                      {"allow_private_targets", cfg.NotifyAllowPrivateTargets}});
  return parts;
}

}  // namespace kovrin::gateway
