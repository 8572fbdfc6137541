// Units (port::Units) over the record stores of this module and the ledger:
// the record writes of one change and its entries in one transaction.
#pragma once

#include <vector>

#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/store.h"
#include "ledger/ledger.h"
#include "port/units.h"

namespace kovrin::adapter::repo {

// See port::Units for the contract. A unit's writes run as a RecordWriter
// on the ledger's batch transaction (Ledger::AppendUnit), inside the unit's
// savepoint and before its entries; a unit without entries goes the same
// way. After the commit, on the caller's thread: the client-policy store's
// copy takes the policies the unit wrote, `applied` runs, then the hooks of
// the record store (once per record written, in order), "notify_channels"
// once when channels changed and "client_policy" once when policies did.
// When the outcome is not known, the policy copy is read again.
// Thread-safe. The stores and the ledger must outlive it; `channels` and
// `policies` may be null (their writes then fail).
class Units final : public port::Units {
 public:
  Units(Store& store, NotifyStore* channels, ClientPolicyStore* policies, ledger::Ledger& ledger)
      : store_(store), channels_(channels), policies_(policies), ledger_(ledger) {}

  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

 private:
  Store& store_;
  NotifyStore* channels_;
  ClientPolicyStore* policies_;
  ledger::Ledger& ledger_;
};

}  // namespace kovrin::adapter::repo
