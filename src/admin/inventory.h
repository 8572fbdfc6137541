// The inventory's admin changes (port::InventoryChanges): servers, server
// groups and access rules, each one unit on the admin lane.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/lane.h"
#include "base/time.h"
#include "port/admin_inventory.h"
#include "port/approvals.h"
#include "port/record_sync.h"
#include "port/servers.h"
#include "port/signers.h"

namespace kovrin::admin {

// Every change enters the lane, checks against the registry and the engine,
// commits its rows and entry, and installs the committed records into the
// registry and the engine as they were written (no check of theirs runs
// again: the checks were made under the lane). Thread-safe.
class Inventory final : public port::InventoryChanges {
 public:
  // Every reference must outlive the object.
  struct Deps {
    Lane& lane;
    port::ServerCRUD& servers;          // the registry, read by the checks
    port::ServerSync& installs;         // the same registry, given each committed change
    port::Approvals& engine;            // the live rule list
    const port::SignerGetter& signers;  // the approvers' roles
    const Clock& clock = base::SystemClock();
    // New record ids, "" when none can be had; empty: random UUIDs.
    std::function<std::string()> new_id;
  };

  explicit Inventory(Deps deps);

  Result<port::ServerPlan> CheckCreateServer(const port::AdminActor& actor, const port::ServerDraft& draft) override;
  Result<core::server::Server> CreateServer(const port::AdminActor& actor, const port::ServerDraft& draft) override;
  Result<core::server::Server> UpdateServer(const port::AdminActor& actor, std::string_view server_id,
                                            const std::optional<port::ServerEditDraft>& edit) override;
  Status DeleteServer(const port::AdminActor& actor, std::string_view server_id) override;
  Result<core::server::MoveResult> MoveServer(const port::AdminActor& actor, std::string_view server_id,
                                              std::string_view target_group) override;

  Status CheckCreateGroup(const port::AdminActor& actor, const port::GroupDraft& draft) override;
  Result<core::server::ServerGroup> CreateGroup(const port::AdminActor& actor,
                                                const std::optional<port::GroupDraft>& draft) override;
  Status DeleteGroup(const port::AdminActor& actor, std::string_view group_id) override;

  Result<core::access::ConditionAccessRule> CheckCreateRule(const port::AdminActor& actor,
                                                            core::access::ConditionAccessRule rule) override;
  Result<core::access::ConditionAccessRule> CreateRule(const port::AdminActor& actor,
                                                       core::access::ConditionAccessRule rule) override;
  Result<core::access::ConditionAccessRule> UpdateRule(const port::AdminActor& actor, std::string_view rule_id,
                                                       core::access::ConditionAccessRule rule) override;
  Status DeleteRule(const port::AdminActor& actor, std::string_view rule_id) override;

 private:
  // The checks of a create; `preview`: the action's check without the lane,
  // which names the rule "preview" and looks for no id already held.
  Result<port::ServerPlan> PlanServer(const port::AdminActor& actor, const port::ServerDraft& draft) const;
  Status PlanGroup(const port::AdminActor& actor, const std::optional<port::GroupDraft>& draft) const;
  Result<core::access::ConditionAccessRule> PlanRule(const port::AdminActor& actor,
                                                     core::access::ConditionAccessRule rule, bool preview);
  // The approvers' check with the registry's roles.
  Status CheckApprovers(const core::access::ConditionAccessRule& rule) const;
  // Commits on the lane with the component the surface logs under.
  Result<std::vector<core::ledger::LedgerEntry>> Commit(const Lane::Hold& hold, const port::AdminActor& actor,
                                                        const port::UnitWrites& write,
                                                        core::ledger::NewEntryParams entry,
                                                        const port::UnitApplied& applied);
  std::string NewID() const;

  Deps d_;
};

}  // namespace kovrin::admin
