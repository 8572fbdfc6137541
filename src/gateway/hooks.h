// The small functions and adapters through which the assembly connects
// components of different subsystems: change hooks that turn every stored
// change into a change revision, the approver-role lookup of the rule
// checks, the clean-up of dead push tokens, the CA's version as a client
// sighting, the ledger adapter of the admin actions that logs each append,
// the client-policy adapter, and the building of the team notification
// dispatcher with its start-up report.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/access/rule.h"
#include "gateway/config.h"
#include "logging/logging.h"
#include "port/admin_signers.h"
#include "port/change_tracker.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/signers.h"

namespace kovrin::dbx {
class DB;
}
namespace kovrin::freeze {
enum class State : int;
struct FreezeEvent;
}  // namespace kovrin::freeze
namespace kovrin::adapter::repo {
class ClientPolicyStore;
class NotifyStore;
}  // namespace kovrin::adapter::repo
namespace kovrin::adapter::notify {
class Dispatcher;
}

namespace kovrin::gateway {

// The change hooks of the ledger, the record store, the notification and
// client-policy stores and the freeze manager. Each hook captures one cell
// that SetTracker fills once the tracker exists; a hook called before that
// bumps nothing. Thread-safe; the hooks may outlive this object.
class ChangeHooks {
 public:
  ChangeHooks();

  // Fills the cell; nullptr empties it.
  void SetTracker(port::ChangeTracker* tracker);

  // Logs "freeze_state_changed" (warn, "component" "freeze") with the new
  // state's text and the event's details, then bumps "freeze". Called under
  // the freeze manager's write lock: it calls nothing but the logger and the
  // tracker.
  std::function<void(freeze::State, const freeze::FreezeEvent&)> OnFreezeChange(logging::Logger log) const;
  // Bump the resource type, the record kind or the topic.
  std::function<void(std::string_view resource_type)> OnLedgerChange() const;
  std::function<void(std::string_view kind, std::string_view op, std::string_view id)> OnRecordChange() const;
  std::function<void(std::string_view topic)> OnNotifyStoreChange() const;
  std::function<void(std::string_view topic)> OnClientPolicyChange() const;

 private:
  using Cell = std::atomic<port::ChangeTracker*>;
  std::function<void(std::string_view)> Bump() const;
  std::shared_ptr<Cell> cell_;
};

// The role text of a signer the registry holds, for the rule checks at
// start; nullopt for an unknown id.
core::access::ApproverRoleLookup ApproverRole(const port::SignerLookup& signers);

// A push service reports `push_token` as unregistered: the signer holding it
// loses it, as a change of that signer (a failed change is not reported). A
// token nobody holds changes nothing.
void OnPushTokenUnregistered(port::SignerChanges& changes, std::string_view push_token);

// A CA's hello named its version: a client sighting named "ca-service".
// `note_client_name` is the client API's NoteClientName; empty while there
// is no client API.
using NoteClientNameFn = std::function<void(std::string_view name, std::string_view version)>;
void NoteCASighting(const NoteClientNameFn& note_client_name, std::string_view version);

// The client-policy store joined with the device registry and the released
// versions: the console of both APIs and the adapter of the admin actions.
// Copies share their referents, which must outlive every copy.
class ClientPolicyAdmin final : public port::ClientPolicyConsole, public port::ClientPolicyAdmin {
 public:
  // The released version of a component; "" when unknown.
  using ReleasedFn = std::function<std::string(std::string_view component)>;
  // `released` may be empty: the overview then leaves Latest as it is.
  ClientPolicyAdmin(adapter::repo::ClientPolicyStore& store, const port::DeviceLookup& devices, ReleasedFn released,
                    const base::Clock& clock = base::SystemClock());

  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) override;
  core::device::ClientPolicyOverview ClientPolicyOverview(Time now) override;
  Status ClearClientPolicy(std::string_view component) override;
  std::vector<core::device::EnrolledDevice> Fleet() override;
  Status SetClientPolicy(const core::device::ClientPolicy& policy) override;
  void SetOnChange(std::function<void(std::string_view topic)> hook);

 private:
  adapter::repo::ClientPolicyStore* store_;
  const port::DeviceLookup* devices_;
  ReleasedFn released_;
  const base::Clock* clock_;
};

// The browser console's address for the links of team notifications:
// `NotifyConsoleURL`, else the first allowed origin that is neither empty
// nor "*", else "".
std::string NotifyConsoleURL(const Config& cfg);

// The notify secret key file: `NotifySecretKeyPath`, else
// "notify_secret.key" beside the gateway key.
std::string NotifySecretKeyPath(const Config& cfg, std::string_view gateway_key_path);

struct NotifierParts {
  std::unique_ptr<adapter::repo::NotifyStore> store;
  std::unique_ptr<adapter::notify::Dispatcher> dispatcher;  // on store
};

// Loads or creates the notify secret key, opens the channel store sealed
// with it (with `on_change` as its hook, when given), makes the dispatcher
// and reports the channels on `log` ("component" "notify"): unreadable ones
// ("notify_channels_unreadable", error), their number ("notify_channels") or
// none ("notify_no_channels"). A channel list that fails or holds unreadable
// channels never fails the build. Errors: "init notify secret key: <cause>",
// the channel store's own.
Result<NotifierParts> BuildNotifier(dbx::DB& db, std::string_view gateway_key_path, std::string_view gateway_key_id,
                                    const logging::Logger& log, std::function<void(std::string_view)> on_change,
                                    const Config& cfg);

}  // namespace kovrin::gateway
