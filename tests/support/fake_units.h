// An in-memory port::Units for tests of the components that make admin
// changes without a database: the record writes are noted (and can be made
// to fail by name), the entries go to a port::AuditLog the test gives (a
// FakeAuditLog, whose appends can fail too), and a unit whose write or entry
// fails is refused whole: nothing of it is noted, `applied` does not run.
// Also the record writes outside any unit (writes()), noted and failed alike.
// Thread-safe; one unit at a time.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/signer/signer.h"
#include "port/audit_log.h"
#include "port/record_writes.h"
#include "port/units.h"

namespace kovrin::testing {

class FakeUnits final : public port::Units {
 public:
  // `ledger` must outlive the fake. A unit's entries are appended one by
  // one: give units of one entry where a test refuses appends, as the fake
  // cannot take back an entry appended before the refused one.
  explicit FakeUnits(port::AuditLog& ledger);
  ~FakeUnits() override;

  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

  // Every later write named `op` ("SaveSigner", "DeleteSigner", ...) fails
  // with "store: injected failure" (kInternal), and so does its unit.
  void FailWrite(std::string op);
  void Clear();
  // The writes made so far that stood (in committed units or outside any),
  // in order, as "<op> <id>".
  std::vector<std::string> Written() const;
  // The whole signer records written (PutSigner, SaveSigner) that stood
  // since the last call, in order.
  std::vector<core::signer::SignerRecord> TakeSavedSigners();
  // Calls of a write so far, failed or not.
  int Calls(const std::string& op) const;
  // Units committed so far.
  int Committed() const;

  // The writes outside any unit.
  port::RecordWrites& writes();

 private:
  class Writes;
  friend class Writes;
  // Notes a call of `op` on `id`; its failure when `op` is made to fail.
  Status Note(std::string_view op, std::string_view id, std::vector<std::string>& into);
  Status NoteLocked(std::string_view op, std::string_view id, std::vector<std::string>& into);

  port::AuditLog& ledger_;
  std::mutex unit_mu_;  // held by one unit at a time, before mu_
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> fail_;  // guarded by mu_
  std::map<std::string, int, std::less<>> calls_;  // guarded by mu_
  std::vector<std::string> written_;  // guarded by mu_
  std::vector<core::signer::SignerRecord> signers_;  // guarded by mu_
  int committed_ = 0;  // guarded by mu_
  std::unique_ptr<Writes> direct_;
};

}  // namespace kovrin::testing
