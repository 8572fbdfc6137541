// The system's admin changes (port::AdminSystem): the freeze switches, the
// diagnostic reports, the minimum client versions, the team notification
// channels, the firewall grants and the push relay membership, each one
// function that checks, commits its unit on the lane and then changes
// memory.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "admin/lane.h"
#include "base/time.h"
#include "port/admin_system.h"
#include "port/freeze_state.h"
#include "port/network_granter.h"
#include "port/notifier.h"
#include "port/notify_console.h"
#include "port/relay_enroller.h"

namespace kovrin::admin {

// Thread-safe. Its collaborators must outlive it.
class System final : public port::AdminSystem {
 public:
  struct Deps {
    Lane& lane;
    // This gateway's freeze state; nothing else changes it.
    port::FreezeState& freeze;
    const Clock& clock = base::SystemClock();
    // A new random id (a UUID's text); a grant id takes its first 8
    // characters.
    std::function<std::string()> new_id;
    // The channel console; null where the channels cannot be managed.
    port::NotifyConsole* channels = nullptr;
    // Null without a usable firewall hook.
    port::NetworkGranter* net = nullptr;
    // Null where the relay cannot be changed from an action.
    port::RelayEnroller* relay = nullptr;
    // Whether minimum client versions are on (the units then write them).
    bool client_policies = false;
    // Told of a minimum version set or removed; may be null.
    port::Notifier* announce = nullptr;
  };

  // Aborts without a new_id source.
  explicit System(Deps deps);

  Status CheckFreeze(const port::AdminActor& actor) override;
  Status Freeze(const port::AdminActor& actor, const std::string& reason) override;
  Result<std::string> CheckUnfreeze(const port::AdminActor& actor) override;
  Status Unfreeze(const port::AdminActor& actor, const std::string& reason) override;

  Status StoreTestReport(const port::AdminActor& actor, const core::admin::TestReport& report) override;

  Result<core::device::ClientPolicy> CheckClientPolicy(const port::AdminActor& actor,
                                                       const port::ClientPolicyAsk& ask) override;
  Result<core::device::ClientPolicy> SetClientPolicy(const port::AdminActor& actor,
                                                     const port::ClientPolicyAsk& ask) override;
  Result<std::array<core::device::ClientPolicy, 2>> CheckClientPolicies(const port::AdminActor& actor,
                                                                        const port::ClientPoliciesAsk& ask) override;
  Result<std::array<core::device::ClientPolicy, 2>> RequireClientPolicies(const port::AdminActor& actor,
                                                                          const port::ClientPoliciesAsk& ask) override;
  Result<std::string> CheckClearClientPolicy(const port::AdminActor& actor, const std::string& component) override;
  Result<std::string> ClearClientPolicy(const port::AdminActor& actor, const std::string& component) override;

  Result<port::ChannelSavePlan> CheckSaveChannel(const port::AdminActor& actor,
                                                 const port::ChannelSaveAsk& ask) override;
  Result<core::admin::ChannelSaved> SaveChannel(const port::AdminActor& actor,
                                                const port::ChannelSaveAsk& ask) override;
  Result<port::ChannelView> CheckDeleteChannel(const port::AdminActor& actor, const std::string& channel_id) override;
  Status DeleteChannel(const port::AdminActor& actor, const std::string& channel_id) override;

  Result<port::AddressGrantPlan> CheckAllowAddress(const port::AdminActor& actor,
                                                   const port::AddressGrantAsk& ask) override;
  Result<port::AddressGrant> AllowAddress(const port::AdminActor& actor, const port::AddressGrantAsk& ask) override;
  Result<std::string> CheckRevokeAddress(const port::AdminActor& actor, const std::string& address) override;
  Result<port::AddressRevoke> RevokeAddress(const port::AdminActor& actor, const port::AddressRevokeAsk& ask) override;

  Result<port::RelayPlan> CheckEnrollRelay(const port::AdminActor& actor, const std::string& customer_id) override;
  Status EnrollRelay(const port::AdminActor& actor, const std::string& customer_id) override;
  Result<std::string> CheckLeaveRelay(const port::AdminActor& actor) override;
  Result<std::string> LeaveRelay(const port::AdminActor& actor) override;

 private:
  // A channel save with everything its unit needs.
  struct SavePlan {
    port::ChannelSavePlan shown;
    core::notify::Channel channel;  // what the console prepares
  };

  // The checks of a minimum version; `lead`: how far ahead the deadline
  // must be (none at approval).
  Result<core::device::ClientPolicy> PlanPolicy(const port::AdminActor& actor, const port::ClientPolicyAsk& ask,
                                                Duration lead, std::string_view verb);
  Result<std::array<core::device::ClientPolicy, 2>> PlanPolicies(const port::AdminActor& actor,
                                                                 const port::ClientPoliciesAsk& ask, Duration lead);
  // The gate of every minimum-version change: on, root (`verb`: "set" or
  // "remove" in its refusal), a known component.
  Result<std::string> PolicyComponent(const port::AdminActor& actor, const std::string& component,
                                      std::string_view verb) const;
  // Stores `policies` with their entries as one unit, all or nothing.
  Status CommitPolicies(const port::AdminActor& actor, const std::vector<core::device::ClientPolicy>& policies);
  void Announce(std::string id, std::string_view topic);

  Status ChannelGate(const port::AdminActor& actor) const;
  Result<SavePlan> PlanSave(const port::AdminActor& actor, const port::ChannelSaveAsk& ask);

  Result<std::string> PlanFirewall(const port::AdminActor& actor, const std::string& address,
                                   std::string_view refusal) const;
  // An entry-only unit after an outside effect: ok, or the failure that
  // says `done` happened and its entry could not be written (or may not
  // have been).
  Status RecordAfter(const port::AdminActor& actor, core::ledger::NewEntryParams entry, std::string_view done);

  Deps d_;
};

}  // namespace kovrin::admin
