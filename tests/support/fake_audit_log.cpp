/*
 * Keeps ledger entries in one vector, where the entry with sequence n is looked up at index n - 1.
 * Append links a new entry to the last one and stores it; the counts and queries work on the same
 * vector and hand back copies. One mutex covers both the entries and the planned failures, so a
 * reader cannot see a half-made append.
 */
#include "support/fake_audit_log.h"

#include "core/ledger/hash.h"
#include "crypto/digest.h"

namespace kovrin::testing {

using core::ledger::LedgerEntry;

Result<LedgerEntry> FakeAuditLog::Append(const core::ledger::NewEntryParams& p) {
  std::lock_guard lock(mu_);
  // FailAppends sets the error and the count under one lock, so a positive count means fail_ holds
  // a value. Returning here, before an entry is built, leaves no gap in the chain.
  if (fail_count_ > 0) {
    --fail_count_;
    return *fail_;
  }
  LedgerEntry e = core::ledger::NewEntry(p, crypto::NewUUID().value());
  // The link needs the number of entries already stored and the last entry's hash; for the first
  // entry these are 0 and a default Hash.
  core::ledger::LinkEntry(e, static_cast<int64_t>(entries_.size()),
                          entries_.empty() ? core::ledger::Hash{} : entries_.back().EntryHash, clock_.Now().UTC());
  entries_.push_back(e);
  return e;
}

Result<int64_t> FakeAuditLog::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(entries_.size());
}

Result<int64_t> FakeAuditLog::CountByResourceType(std::string_view resource_type) {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& e : entries_) n += e.ResourceType == resource_type ? 1 : 0;
  return n;
}

Result<std::optional<LedgerEntry>> FakeAuditLog::GetBySequence(int64_t sequence) {
  std::lock_guard lock(mu_);
  if (sequence < 1 || sequence > static_cast<int64_t>(entries_.size())) return std::optional<LedgerEntry>();
  return std::optional<LedgerEntry>(entries_[static_cast<size_t>(sequence - 1)]);
}

Result<std::vector<LedgerEntry>> FakeAuditLog::QueryRecentByResourceType(std::string_view resource_type,
                                                                         int64_t limit) {
  std::lock_guard lock(mu_);
  std::vector<LedgerEntry> out;
  // Walks from the newest entry back, so the result is newest first. A limit of zero or less ends
  // the loop at once and gives an empty list.
  for (auto it = entries_.rbegin(); it != entries_.rend() && static_cast<int64_t>(out.size()) < limit; ++it) {
    if (it->ResourceType == resource_type) out.push_back(*it);
  }
  return out;
}

Result<std::vector<LedgerEntry>> FakeAuditLog::QueryByResourceTypeAndTimeRange(std::string_view resource_type,
                                                                               Time from, Time to) {
  std::lock_guard lock(mu_);
  std::vector<LedgerEntry> out;
  for (const auto& e : entries_) {
    // Both ends of the range are included: an entry stamped exactly `from` or `to` is returned.
    if (e.ResourceType == resource_type && !e.CATimestamp.Before(from) && !e.CATimestamp.After(to)) out.push_back(e);
  }
  return out;
}

Status FakeAuditLog::ValidateAll() { return Ok(); }

void FakeAuditLog::FailAppends(Error error, int n) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
  fail_count_ = n;
}

std::vector<LedgerEntry> FakeAuditLog::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace kovrin::testing
