/*
 * Keeps client policies in a table and answers lookups from an immutable snapshot that is swapped
 * under mu_. Set and Clear write the row, reload the whole table and then fire the hooks. PutOn
 * and DeleteOn only write on the executor they are given, and Install brings such a change into
 * the snapshot without a query. Reloads and installs draw from one generation counter, which
 * decides whose snapshot stays.
 */
#include "adapter/repo/client_policy_store.h"

#include <utility>

#include "adapter/repo/codec.h"

namespace kovrin::adapter::repo {
namespace {

using Policy = core::device::ClientPolicy;
using internal::EncodeTimeUTC;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS client_policy (
  component TEXT PRIMARY KEY,
  min_version TEXT NOT NULL,
  deadline TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  set_by TEXT NOT NULL DEFAULT '',
  set_at TEXT NOT NULL
);
)sql";

// The placeholders follow the argument order in PutOn; change both together.
constexpr std::string_view kUpsertSQL =
    "INSERT INTO client_policy (component, min_version, deadline, reason, set_by, set_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (component) DO UPDATE SET "
    "min_version = excluded.min_version, deadline = excluded.deadline, reason = excluded.reason, "
    "set_by = excluded.set_by, set_at = excluded.set_at";

}  // namespace

// Starts with an empty snapshot, so snapshot_ is never null and readers can dereference it
// unchecked.
ClientPolicyStore::ClientPolicyStore(dbx::DB& db, const Clock& clock)
    : db_(db), clock_(clock), snapshot_(std::make_shared<const Snapshot>()) {}

Result<std::unique_ptr<ClientPolicyStore>> NewClientPolicyStore(dbx::DB& db, const Clock& clock) {
  if (auto st = db.WithSchemaLock([](dbx::Executor& x) { return x.ExecScript(kSchema); }); !st) {
    return st.error().Wrap("init client policy schema");
  }
  auto store = std::make_unique<ClientPolicyStore>(db, clock);
  if (auto st = store->Reload(); !st) return st.error();
  return store;
}

std::shared_ptr<const ClientPolicyStore::Snapshot> ClientPolicyStore::Current() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

Status ClientPolicyStore::Reload() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Drawn before the query, so it ranks reloads by when they began. If reload 1 is slow and
    // reload 2 installs first, 1 > 2 fails below and the older rows are dropped, though the call
    // still returns Ok.
    generation = ++next_generation_;
  }
  auto rows = db_.Query("SELECT component, min_version, deadline, reason, set_by, set_at FROM client_policy");
  if (!rows) return rows.error().Wrap("load client policy");
  auto next = std::make_shared<Snapshot>();
  for (const dbx::Row& row : *rows) {
    Policy p;
    internal::Columns c(row);
    c.Text(p.Component).Text(p.MinVersion).TimeAt(p.Deadline).Text(p.Reason).Text(p.SetBy).TimeAt(p.SetAt);
    // One unreadable column abandons the whole load and the old snapshot stays. Time text that
    // does not parse is not such a failure: it reads as the zero time.
    if (!c.status()) return c.status().error().Wrap("load client policy");
    std::string key = p.Component;
    next->by_component.insert_or_assign(std::move(key), std::move(p));
  }
  next->generation = generation;
  next->loaded_at = clock_.Now();
  std::lock_guard lock(mu_);
  if (generation > snapshot_->generation) snapshot_ = std::move(next);
  return Ok();
}

std::optional<Policy> ClientPolicyStore::ClientPolicy(std::string_view component) {
  auto snap = Current();
  // At most 30 s old (30 s exactly included) still counts as fresh.
  if (clock_.Now().Sub(snap->loaded_at) > kClientPolicyMaxAge) {
    // On failure `snap` still holds the old copy, which is used for the answer.
    if (Reload()) snap = Current();
  }
  auto it = snap->by_component.find(component);
  if (it == snap->by_component.end()) return std::nullopt;
  return it->second;
}

Result<int64_t> ClientPolicyStore::PutOn(dbx::Executor& x, const Policy& p) const {
  return x.Exec(kUpsertSQL, {p.Component, p.MinVersion, EncodeTimeUTC(p.Deadline), p.Reason, p.SetBy,
                             EncodeTimeUTC(p.SetAt)});
}

Result<int64_t> ClientPolicyStore::DeleteOn(dbx::Executor& x, std::string_view component) const {
  return x.Exec("DELETE FROM client_policy WHERE component = $1", {dbx::Arg(component)});
}

void ClientPolicyStore::Install(std::string_view component, const std::optional<Policy>& now) {
  std::lock_guard lock(mu_);
  // The copy keeps loaded_at, so an install does not postpone the next full reload, which is what
  // picks up changes made by other gateways.
  auto next = std::make_shared<Snapshot>(*snapshot_);
  if (now) {
    // As the table holds it: times in UTC, whole seconds.
    Policy stored = *now;
    stored.Deadline = internal::DecodeTime(EncodeTimeUTC(stored.Deadline));
    stored.SetAt = internal::DecodeTime(EncodeTimeUTC(stored.SetAt));
    next->by_component.insert_or_assign(std::string(component), std::move(stored));
  } else {
    next->by_component.erase(std::string(component));
  }
  // A reload that drew 4 before this took 5 fails its 4 > 5 check and cannot undo the change.
  next->generation = ++next_generation_;
  snapshot_ = std::move(next);
}

Status ClientPolicyStore::SetClientPolicy(const Policy& p) {
  auto n = PutOn(db_, p);
  if (!n) return n.error().Wrap("save client policy");
  if (auto st = Reload(); !st) return st;
  hooks_.Fire(kTopicClientPolicy);
  return Ok();
}

Status ClientPolicyStore::ClearClientPolicy(std::string_view component) {
  // The row count is not looked at: clearing a component without a policy still reloads and fires
  // the hooks.
  auto n = DeleteOn(db_, component);
  if (!n) return n.error().Wrap("clear client policy");
  if (auto st = Reload(); !st) return st;
  hooks_.Fire(kTopicClientPolicy);
  return Ok();
}

}  // namespace kovrin::adapter::repo
