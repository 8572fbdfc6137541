#include "support/fake_units.h"

#include <memory>
#include <utility>

namespace kovrin::testing {

// Notes each write into `into`; on the shared database `into` is the
// fake's own list, inside a unit the unit's staged list.
class FakeUnits::Writes final : public port::RecordWrites {
 public:
  // `into` null: the writes on the shared database, noted at once.
  Writes(FakeUnits& owner, std::vector<std::string>* into) : owner_(owner), into_(into) {}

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

 private:
  friend class FakeUnits;
  Status N(std::string_view op, std::string_view id) {
    if (into_ != nullptr) return owner_.Note(op, id, *into_);
    std::lock_guard lock(owner_.mu_);
    return owner_.NoteLocked(op, id, owner_.written_);
  }
  Status Whole(std::string_view op, const core::signer::SignerRecord& s) {
    if (into_ != nullptr) {
      Status st = owner_.Note(op, s.SignerID, *into_);
      if (st) signers_.push_back(s);
      return st;
    }
    std::lock_guard lock(owner_.mu_);
    Status st = owner_.NoteLocked(op, s.SignerID, owner_.written_);
    if (st) owner_.signers_.push_back(s);
    return st;
  }
  FakeUnits& owner_;
  std::vector<std::string>* into_;
  std::vector<core::signer::SignerRecord> signers_;  // staged in a unit
};

FakeUnits::FakeUnits(port::AuditLog& ledger)
    : ledger_(ledger), direct_(std::make_unique<Writes>(*this, nullptr)) {}

FakeUnits::~FakeUnits() = default;

Status FakeUnits::Note(std::string_view op, std::string_view id, std::vector<std::string>& into) {
  std::lock_guard lock(mu_);
  return NoteLocked(op, id, into);
}

Status FakeUnits::NoteLocked(std::string_view op, std::string_view id, std::vector<std::string>& into) {
  ++calls_[std::string(op)];
  if (fail_.count(op) != 0) return Error::Of(base::ErrorKind::kInternal, "store: injected failure");
  into.push_back(std::string(op) + " " + std::string(id));
  return Ok();
}

Result<std::vector<core::ledger::LedgerEntry>> FakeUnits::Commit(
    const port::UnitWrites& write, const std::vector<core::ledger::NewEntryParams>& entries,
    const port::UnitApplied& applied) {
  std::vector<core::ledger::LedgerEntry> stored;
  {
    std::lock_guard unit(unit_mu_);
    std::vector<std::string> staged;
    Writes w(*this, &staged);
    if (write) {
      if (Status st = write(w); !st) return st.error();
    }
    for (const core::ledger::NewEntryParams& p : entries) {
      auto e = ledger_.Append(p);
      if (!e) return e.error().Wrap("insert ledger entry");
      stored.push_back(std::move(*e));
    }
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), staged.begin(), staged.end());
    signers_.insert(signers_.end(), w.signers_.begin(), w.signers_.end());
    ++committed_;
  }
  if (applied) applied(stored);
  return stored;
}

void FakeUnits::FailWrite(std::string op) {
  std::lock_guard lock(mu_);
  fail_.insert(std::move(op));
}

void FakeUnits::Clear() {
  std::lock_guard lock(mu_);
  fail_.clear();
}

std::vector<std::string> FakeUnits::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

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

port::RecordWrites& FakeUnits::writes() { return *direct_; }

}  // namespace kovrin::testing
