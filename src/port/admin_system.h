// The system's admin changes as the APIs and the action catalogue see them:
// the freeze switches, the diagnostic reports, the minimum client versions,
// the team notification channels, the firewall grants and the push relay
// membership. The contract every admin change keeps is in port/admin.h.
//
// Each change has a check beside it where a signed action's proposal must
// be described first: the same checks the change makes, in the same order,
// with the same refusals, run against the state of that moment and changing
// nothing.
//
// Two kinds of change reach outside the database, and those cannot share
// its transaction: the firewall hook (AllowAddress, RevokeAddress) and the
// push relay (EnrollRelay, LeaveRelay). Each makes its outside call first
// and writes its entry after it, as a unit of that entry alone. When the
// call was made and the entry could not be written, the change answers a
// failure whose text says so ("..., but its ledger entry could not be
// written", kind kInternal; "..., but whether its ledger entry was written
// is not known", kind kUnavailable): never a success, and never a failure
// that reads as if nothing had happened.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/admin/system_trail.h"
#include "core/device/client_policy.h"
#include "core/notify/notify.h"
#include "port/admin.h"
#include "port/notify_console.h"

namespace kovrin::port {

// A minimum client version asked for. Texts as given (blanks around them
// are not part of them).
struct ClientPolicyAsk {
  std::string Component;
  std::string MinVersion;
  // nullopt: the text given is no RFC 3339 time.
  std::optional<Time> Deadline;
  std::string Reason;
};

// Both minimum versions at once: the desktop client's and the CLI's, with
// one deadline and one reason.
struct ClientPoliciesAsk {
  std::string DesktopMinVersion;
  std::string CLIMinVersion;
  std::optional<Time> Deadline;
  std::string Reason;
};

// A channel to add (no id) or to change.
struct ChannelSaveAsk {
  std::string ChannelID;        // "": a new channel
  std::string Kind;             // "": the stored kind of an existing channel
  std::string Name;             // "": the stored name (a new channel's kind)
  std::optional<bool> Enabled;  // none: on for a new channel, as stored for an existing one
  // The destination (core::notify::ConfigFrom); none: the stored one.
  std::optional<core::notify::ChannelConfig> Config;
};

// A channel save as it will be made, for its description.
struct ChannelSavePlan {
  std::string ChannelID;  // "": a new channel
  std::string Kind;
  std::string Name;    // the name the channel will carry
  std::string Target;  // the masked destination it will send to
  bool Enabled = false;
};

// The firewall opened for one client address.
struct AddressGrantAsk {
  std::string Address;  // as typed; checked by the granter
  Duration TTL;         // asked for; the granter's window bounds it
  std::string Reason;
};
struct AddressGrantPlan {
  std::string Prefix;  // the single-address prefix
  Duration Window;     // how long the grant will last
};
struct AddressGrant {
  std::string GrantID;
  std::string Prefix;
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  std::string HookOutput;
};

// The firewall closed for one client address.
struct AddressRevokeAsk {
  std::string Address;
  std::string GrantID;  // may be empty: a grant whose id is not known
  std::string Reason;
};
struct AddressRevoke {
  std::string GrantID;
  std::string Prefix;
  std::string HookOutput;
};

// The push relay enrolment as it will be made.
struct RelayPlan {
  std::string CustomerID;
  std::string PublicURL;  // the gateway's address as the relay will know it
};

// Thread-safe. Every change takes the actor as its surface found it; its
// entries carry the actor's id, role and signatures (a diagnostic report
// carries no signature). Refusals carry their kind: kForbidden (the actor's
// role), kInvalid, kNotFound, kConflict, kNotConfigured (the feature is not
// on this gateway), kUnavailable (a peer failed); a unit that could not be
// committed is ErrChangeNotMade() (kInternal), one whose outcome is not
// known ErrOutcomeUnknown() (kUnavailable), and a change that found the
// lane queued up ErrLaneBusy (kUnavailable). After any failure but the ones
// the header names, nothing of the change stands.
class AdminSystem {
 public:
  virtual ~AdminSystem() = default;

  // ---- the freeze (this gateway's own state)

  // A role below super_admin: "only super_admin can freeze the system".
  [[nodiscard]] virtual Status CheckFreeze(const AdminActor& actor) = 0;
  // Enters the soft freeze (again, when soft already): its "FREEZE" entry
  // first, then the state. Refused during a hard freeze with "cannot soft
  // freeze: already in hard freeze" (kConflict).
  [[nodiscard]] virtual Status Freeze(const AdminActor& actor, const std::string& reason) = 0;
  // The kind of the freeze to lift ("hard" in a hard freeze, else "soft")
  // when the actor may lift it; else "<role> cannot unfreeze <kind> freeze".
  [[nodiscard]] virtual Result<std::string> CheckUnfreeze(const AdminActor& actor) = 0;
  // Lifts the freeze: its "UNFREEZE" entry first, then the state. Refused
  // when not frozen with "system is not frozen" (kInvalid).
  [[nodiscard]] virtual Status Unfreeze(const AdminActor& actor, const std::string& reason) = 0;

  // ---- diagnostic reports

  // Stores a report in its entry (the only place it is kept), after logging
  // "diag_report" with its counts. Refused: "report is required", "report
  // too large (at most 65536 bytes)" (kInvalid).
  [[nodiscard]] virtual Status StoreTestReport(const AdminActor& actor, const core::admin::TestReport& report) = 0;

  // ---- minimum client versions (root only)

  // The policy that SetClientPolicy would store, held to a deadline at least
  // 24 hours ahead (a proposal leaves machines that time to update).
  [[nodiscard]] virtual Result<core::device::ClientPolicy> CheckClientPolicy(const AdminActor& actor,
                                                                             const ClientPolicyAsk& ask) = 0;
  // Stores the component's minimum, replacing the one before, with its
  // entry, and then tells the channels ("client_policy_set"). The deadline
  // need only be ahead; one that has passed: "the deadline has passed;
  // propose the change again with a later one" (kConflict).
  [[nodiscard]] virtual Result<core::device::ClientPolicy> SetClientPolicy(const AdminActor& actor,
                                                                           const ClientPolicyAsk& ask) = 0;
  // Both minimums as RequireClientPolicies would store them, desktop client
  // first, each checked as CheckClientPolicy checks one.
  [[nodiscard]] virtual Result<std::array<core::device::ClientPolicy, 2>> CheckClientPolicies(
      const AdminActor& actor, const ClientPoliciesAsk& ask) = 0;
  // Stores both minimums with their two entries as one unit: both stand or
  // neither does. Then one event for both ("client_policy" /
  // "client_policy_set").
  [[nodiscard]] virtual Result<std::array<core::device::ClientPolicy, 2>> RequireClientPolicies(
      const AdminActor& actor, const ClientPoliciesAsk& ask) = 0;
  // The component whose minimum ClearClientPolicy would remove.
  [[nodiscard]] virtual Result<std::string> CheckClearClientPolicy(const AdminActor& actor,
                                                                   const std::string& component) = 0;
  // Removes the component's minimum with its entry (none set: the entry is
  // written all the same), then tells the channels
  // ("client_policy_cleared"). Gives the component.
  [[nodiscard]] virtual Result<std::string> ClearClientPolicy(const AdminActor& actor,
                                                              const std::string& component) = 0;

  // ---- team notification channels (root only)

  [[nodiscard]] virtual Result<ChannelSavePlan> CheckSaveChannel(const AdminActor& actor,
                                                                 const ChannelSaveAsk& ask) = 0;
  // Stores the channel (a new one gets its id) with its entry; gives the
  // entry's record. A destination the console refuses: its text (kInvalid).
  [[nodiscard]] virtual Result<core::admin::ChannelSaved> SaveChannel(const AdminActor& actor,
                                                                      const ChannelSaveAsk& ask) = 0;
  // The stored channel's view. "channel_id is required" (kInvalid),
  // "notification channel not found" (kNotFound).
  [[nodiscard]] virtual Result<ChannelView> CheckDeleteChannel(const AdminActor& actor,
                                                               const std::string& channel_id) = 0;
  // Removes the channel with its entry.
  [[nodiscard]] virtual Status DeleteChannel(const AdminActor& actor, const std::string& channel_id) = 0;

  // ---- firewall grants (super_admin and root)

  [[nodiscard]] virtual Result<AddressGrantPlan> CheckAllowAddress(const AdminActor& actor,
                                                                   const AddressGrantAsk& ask) = 0;
  // Runs the hook's "allow", then writes the entry, whether or not the hook
  // succeeded (the firewall may have been changed half-way). A failed hook:
  // "firewall hook failed: <error>" (kUnavailable), its entry written.
  [[nodiscard]] virtual Result<AddressGrant> AllowAddress(const AdminActor& actor, const AddressGrantAsk& ask) = 0;
  // The prefix RevokeAddress would close.
  [[nodiscard]] virtual Result<std::string> CheckRevokeAddress(const AdminActor& actor, const std::string& address) = 0;
  // Runs the hook's "revoke", then writes the entry, as AllowAddress does.
  [[nodiscard]] virtual Result<AddressRevoke> RevokeAddress(const AdminActor& actor, const AddressRevokeAsk& ask) = 0;

  // ---- the push relay (root only)

  [[nodiscard]] virtual Result<RelayPlan> CheckEnrollRelay(const AdminActor& actor, const std::string& customer_id) = 0;
  // Registers with the relay, then writes the entry. The relay's refusal:
  // its text (kConflict), nothing written.
  [[nodiscard]] virtual Status EnrollRelay(const AdminActor& actor, const std::string& customer_id) = 0;
  // The customer id the gateway is registered under.
  [[nodiscard]] virtual Result<std::string> CheckLeaveRelay(const AdminActor& actor) = 0;
  // Withdraws the registration, then writes the entry; gives the customer
  // id it left. The relay's refusal: its text (kConflict), nothing written.
  [[nodiscard]] virtual Result<std::string> LeaveRelay(const AdminActor& actor) = 0;
};

}  // namespace kovrin::port
