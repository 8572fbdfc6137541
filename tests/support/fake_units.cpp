/*
 * Runs units of record writes and audit entries in memory and remembers what they wrote. Commit
 * hands the write callback either the RecordWrites given at construction or a staging recorder of
 * its own, then appends the entries to the audit, and only then moves the staged lines and signers
 * into the shared lists. Writes made through the fake's own recorder pass through Note, which
 * counts them and injects failures; writes to a given RecordWrites do not, so Calls, Written and
 * FailWrite do not cover them.
 */
#include "support/fake_units.h"

#include <utility>

namespace kovrin::testing {

// Writes that store nothing: each is noted, or fails when its name is made
// to fail. Inside a unit they are staged, and count once the unit stood;
// outside any unit at once.
class FakeUnits::Noted final : public port::RecordWrites {
 public:
  Noted(FakeUnits& owner, bool staged) : owner_(owner), staged_(staged) {}

  Status PutSigner(const core::signer::SignerRecord& s) override { return Whole("PutSigner", s); }
  Status SaveSigner(const core::signer::SignerRecord& s) override { return Whole("SaveSigner", s); }
  Status SetSignerName(std::string_view id, std::string_view) override { return N("SetSignerName", id); }
  Status SetSignerRole(std::string_view id, std::string_view, std::string_view) override {
    return N("SetSignerRole", id);
  }
  Status TouchSigner(std::string_view id, Time) override { return N("TouchSigner", id); }
  Status DeleteSigner(std::string_view id) override { return N("DeleteSigner", id); }
  Status PutDevice(const core::device::EnrolledDevice& d) override { return N("PutDevice", d.DeviceID); }
  Status SaveDevice(const core::device::EnrolledDevice& d) override { return N("SaveDevice", d.DeviceID); }
  Status SetDeviceName(std::string_view id, std::string_view) override { return N("SetDeviceName", id); }
  Status SetDeviceOwner(std::string_view id, std::string_view) override { return N("SetDeviceOwner", id); }
  Status RevokeDevice(std::string_view id) override { return N("RevokeDevice", id); }
  Status SetDeviceClient(std::string_view id, std::string_view, std::string_view) override {
    return N("SetDeviceClient", id);
  }
  Status TouchDevice(std::string_view id, Time) override { return N("TouchDevice", id); }
  Status DeleteDevice(std::string_view id) override { return N("DeleteDevice", id); }
  Status PutGroup(const core::server::ServerGroup& g) override { return N("PutGroup", g.ID); }
  Status DeleteGroup(std::string_view id) override { return N("DeleteGroup", id); }
  Status InsertServer(const core::server::Server& s) override { return N("InsertServer", s.ID); }
  Status UpdateServer(const core::server::Server& s) override { return N("UpdateServer", s.ID); }
  Status DeleteServer(std::string_view id) override { return N("DeleteServer", id); }
  Status InsertRule(const core::access::ConditionAccessRule& r) override { return N("InsertRule", r.ID); }
  Status UpdateRule(const core::access::ConditionAccessRule& r) override { return N("UpdateRule", r.ID); }
  Status DeleteRule(std::string_view id) override { return N("DeleteRule", id); }
  Status PutNotifyChannel(const core::notify::Channel& c) override { return N("PutNotifyChannel", c.ID); }
  Status DeleteNotifyChannel(std::string_view id) override { return N("DeleteNotifyChannel", id); }
  Status PutClientPolicy(const core::device::ClientPolicy& p) override { return N("PutClientPolicy", p.Component); }
  Status DeleteClientPolicy(std::string_view component) override { return N("DeleteClientPolicy", component); }

  // What a unit staged, handed to the owner once it stood.
  std::vector<std::string> written;
  // Full records, filled by PutSigner and SaveSigner only; the other operations leave just their
  // name and id in the written lines.
  std::vector<core::signer::SignerRecord> signers;

 private:
  Status N(std::string_view op, std::string_view id) { return Keep(op, id, nullptr); }
  Status Whole(std::string_view op, const core::signer::SignerRecord& s) { return Keep(op, s.SignerID, &s); }
  // Gives one line per write, so PutGroup for id "g1" becomes "PutGroup g1". Note runs before the
  // lock below is taken because it locks the same mutex itself. The staged branch needs no lock:
  // its lists belong to a recorder local to one Commit.
  Status Keep(std::string_view op, std::string_view id, const core::signer::SignerRecord* s) {
    if (Status st = owner_.Note(op, id); !st) return st;
    std::string line = std::string(op) + " " + std::string(id);
    if (staged_) {
      written.push_back(std::move(line));
      if (s != nullptr) signers.push_back(*s);
      return Ok();
    }
    std::lock_guard lock(owner_.mu_);
    owner_.written_.push_back(std::move(line));
    if (s != nullptr) owner_.signers_.push_back(*s);
    return Ok();
  }
  FakeUnits& owner_;
  const bool staged_;
};

FakeUnits::FakeUnits(port::AuditAppender& audit, port::RecordWrites* writes)
    : audit_(audit), given_(writes), direct_(std::make_unique<Noted>(*this, false)) {}

// Defined here because Noted, which direct_ is built from, is a complete type only after the class
// above.
FakeUnits::~FakeUnits() = default;

// Counts the call before looking for a failure, so Calls includes writes that were refused and
// writes of units that later failed.
Status FakeUnits::Note(std::string_view op, std::string_view id) {
  static_cast<void>(id);
  std::lock_guard lock(mu_);
  ++calls_[std::string(op)];
  if (fail_.count(op) != 0) return Error::Of(base::ErrorKind::kInternal, "store: injected failure");
  return Ok();
}

Result<std::vector<core::ledger::LedgerEntry>> FakeUnits::Commit(
    const port::UnitWrites& write, const std::vector<core::ledger::NewEntryParams>& entries,
    const port::UnitApplied& applied) {
  std::vector<core::ledger::LedgerEntry> stored;
  {
    // Held for the whole unit, so units run one at a time. The other mutex is taken only in short
    // blocks inside it, since each staged write locks that one through Note.
    std::lock_guard unit(unit_mu_);
    {
      std::lock_guard lock(mu_);
      // Taking the error also clears it, so one FailNext fails one Commit, before any write or
      // append is tried.
      if (fail_next_) return std::exchange(fail_next_, std::nullopt).value();
    }
    Noted staged(*this, true);
    if (write) {
      // An early return here or in the loop below drops the staged lists with the local recorder,
      // and the unit is not counted. A failed write ends the unit only if the callback returns its
      // error.
      if (Status st = write(given_ != nullptr ? *given_ : staged); !st) return st.error();
    }
    for (const core::ledger::NewEntryParams& p : entries) {
      auto e = audit_.Append(p);
      if (!e) return e.error();
      stored.push_back(std::move(*e));
    }
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), staged.written.begin(), staged.written.end());
    signers_.insert(signers_.end(), staged.signers.begin(), staged.signers.end());
    ++committed_;
  }
  // Called after both locks are released, so the callback may read this fake or start another
  // unit.
  if (applied) applied(stored);
  return stored;
}

void FakeUnits::FailNext(Error error) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(error);
}

// Lasts until Clear, unlike FailNext. After FailWrite("PutGroup"), each PutGroup through the
// fake's own recorder returns kInternal and adds no line.
void FakeUnits::FailWrite(std::string op) {
  std::lock_guard lock(mu_);
  fail_.insert(std::move(op));
}

// Lifts the named write failures only; a pending FailNext, the counts and the recorded writes
// stay.
void FakeUnits::Clear() {
  std::lock_guard lock(mu_);
  fail_.clear();
}

std::vector<std::string> FakeUnits::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

// Empties the list as it returns it, so a second call gives only signers saved since the first.
std::vector<core::signer::SignerRecord> FakeUnits::TakeSavedSigners() {
  std::lock_guard lock(mu_);
  return std::exchange(signers_, {});
}

int FakeUnits::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FakeUnits::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

port::RecordWrites& FakeUnits::writes() { return given_ != nullptr ? *given_ : *direct_; }

}  // namespace kovrin::testing
