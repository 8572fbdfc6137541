// The catalogue of signed admin actions: every change an admin proposes from
// the browser console or the phone is one named action here. An action runs
// in two steps: Build checks the proposer's right and the parameters against
// the current state and describes the change for the phone (changing
// nothing); Exec, once the phone has signed, checks again against the state
// of that moment, makes the change through the ports, writes its ledger
// entry with the approver's signature and gives a result.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/ledger/entry.h"
#include "core/signer/signer.h"
#include "core/websession/records.h"
#include "logging/logging.h"
#include "port/admin_devices.h"
#include "port/admin_inventory.h"
#include "port/admin_signers.h"
#include "port/admin_system.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/servers.h"
#include "port/signers.h"
#include "port/web_actions.h"

namespace kovrin::webadmin {

using core::websession::Descriptor;
using core::websession::PendingAction;
using port::ActionParams;
using port::ActionResult;
using Signatures = std::vector<core::ledger::Signature>;

// The ports an action may touch; copied into every call. Pointers marked
// "required" must be set and outlive the Service; the others may be null.
struct Deps {
  port::SignerAdmin* Signers = nullptr;  // required
  port::SignerChanges* SignerChanges = nullptr;  // required: promote, revoke_signer
  port::DeviceChanges* DeviceChanges = nullptr;  // required: the device actions' changes
  port::ServerAdmin* Servers = nullptr;  // required
  port::InventoryChanges* Inventory = nullptr;  // required: servers, groups, rules
  // Required: freeze, minimum client versions, channels, firewall grants and
  // the push relay.
  port::AdminSystem* System = nullptr;
  // What the minimum-version proposals show (the machines below a minimum,
  // the minimum in force); set whenever System has minimum client versions
  // on.
  port::ClientPolicyAdmin* ClientPolicy = nullptr;
  // The process logger; a change logs through it with its "component".
  logging::Logger Log = logging::Default();
};

// One catalogue entry. Both functions are pure of state of their own.
struct Action {
  Result<Descriptor> (*Build)(const Deps& deps, const core::signer::SignerRecord& proposer,
                              const ActionParams& params) = nullptr;
  Result<ActionResult> (*Exec)(const Deps& deps, const core::signer::SignerRecord& approver,
                               const PendingAction& pending, const Signatures& signatures) = nullptr;
};

using ActionTable = std::map<std::string, Action, std::less<>>;

// The process-wide table of the 18 actions, complete on first use and never
// changed afterwards.
const ActionTable& Catalogue();

// The catalogue over its ports. Holds no state beyond them; thread-safe as
// they are.
class Service final : public port::WebActions {
 public:
  // Aborts when a required port is missing.
  explicit Service(Deps deps, const ActionTable& actions = Catalogue());

  Result<Descriptor> Describe(std::string_view action, const core::signer::SignerRecord& proposer,
                              const ActionParams& params) override;
  Result<ActionResult> Execute(std::string_view action, const core::signer::SignerRecord& approver,
                               const PendingAction& pending, const Signatures& signatures) override;

  const Deps& deps() const { return deps_; }

 private:
  Deps deps_;
  const ActionTable& actions_;
};

}  // namespace kovrin::webadmin
