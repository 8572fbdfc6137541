// Units in memory for tests of the surfaces of admin changes (routes,
// actions, the phone's roads): a unit's writes run, then its entries are
// appended one by one to the ledger given, then `applied` runs. The writes
// run on the port::RecordWrites given; without one, on writes that store
// nothing, which the units note ("<op> <id>", the whole signer records
// saved) and can fail by name, and which count only once their unit stood.
// There is no transaction: with writes given, a unit whose append fails
// keeps the writes before it; and an entry appended before a refused one
// stays (give units of one entry where a test refuses appends). How units
// stand up to a failing database is tested on real ones (test_units.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/signer/signer.h"
#include "port/audit_log.h"
#include "port/record_writes.h"
#include "port/units.h"

namespace kovrin::testing {

// Thread-safe; one unit at a time.
class FakeUnits final : public port::Units {
 public:
  // `audit` (and `writes`, when given) must outlive the units.
  explicit FakeUnits(port::AuditAppender& audit, port::RecordWrites* writes = nullptr);
  ~FakeUnits() override;

  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override;

  // The next unit fails with `error` (kept as it is) before anything of it
  // runs, once.
  void FailNext(Error error);
  // Without writes given: every later write named `op` ("SaveSigner",
  // "DeleteSigner", ...) fails with "store: injected failure" (kInternal),
  // and so does its unit. Clear() ends that.
  void FailWrite(std::string op);
  void Clear();
  // Without writes given: the writes made so far that stood (in committed
  // units or outside any), in order, as "<op> <id>"; the whole signer records
  // written (PutSigner, SaveSigner) that stood since the last call; the calls
  // of a write so far, failed or not.
  std::vector<std::string> Written() const;
  std::vector<core::signer::SignerRecord> TakeSavedSigners();
  int Calls(const std::string& op) const;
  // How many units committed.
  int Committed() const;

  // The writes outside any unit: the writes given, or the noted ones.
  port::RecordWrites& writes();

 private:
  class Noted;
  friend class Noted;
  Status Note(std::string_view op, std::string_view id);

  port::AuditAppender& audit_;
  port::RecordWrites* given_;
  std::unique_ptr<Noted> direct_;  // the noted writes outside any unit
  std::mutex unit_mu_;  // held across a unit, before mu_
  mutable std::mutex mu_;
  std::optional<Error> fail_next_;  // guarded by mu_
  std::set<std::string, std::less<>> fail_;  // guarded by mu_
  std::map<std::string, int, std::less<>> calls_;  // guarded by mu_
  std::vector<std::string> written_;  // guarded by mu_
  std::vector<core::signer::SignerRecord> signers_;  // guarded by mu_
  int committed_ = 0;  // guarded by mu_
};

}  // namespace kovrin::testing
