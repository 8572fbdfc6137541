// The client policy store: the minimum version of each client component in
// the table `client_policy`, answered from an in-memory copy of the whole
// table that is reloaded when older than 30 seconds and after every change
// made through this store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/repo/hooks.h"
#include "base/error.h"
#include "base/time.h"
#include "core/device/client_policy.h"
#include "dbx/db.h"

namespace kovrin::adapter::repo {

inline constexpr std::string_view kTopicClientPolicy = "client_policy";
// A copy this old still answers lookups; one a nanosecond older is reloaded.
inline constexpr Duration kClientPolicyMaxAge = Duration::Seconds(30);

// Thread-safe. A change made on this gateway is visible to the next lookup; a
// change made by another gateway on the shared table is seen by the first
// lookup more than 30 seconds after this gateway's last reload. No lock is
// held during database work.
class ClientPolicyStore {
 public:
  // Use NewClientPolicyStore. `clock` must outlive the store.
  ClientPolicyStore(dbx::DB& db, const Clock& clock);

  // Appends a hook (a null one is ignored); each runs with "client_policy"
  // after every successful change, in registration order, on the caller's
  // task.
  void SetOnChange(std::function<void(std::string_view topic)> hook) { hooks_.Add(std::move(hook)); }

  // A copy of the component's policy, or nullopt when none is set. Never
  // fails: a reload that fails answers from the copy it meant to replace
  // (and the next lookup tries again).
  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component);

  // Stores the policy of its component, replacing any earlier one (times
  // kept in UTC, whole seconds), reloads, then runs the hooks. Errors:
  // "save client policy: <cause>"; "load client policy: <cause>" when the
  // reload fails (the policy is stored, no hook ran).
  [[nodiscard]] Status SetClientPolicy(const core::device::ClientPolicy& policy);

  // Removes the component's policy (none is no error), reloads, then runs
  // the hooks. Errors: "clear client policy: <cause>", or the reload's.
  [[nodiscard]] Status ClearClientPolicy(std::string_view component);

  // Reads the whole table into a new copy. Error: "load client policy: <cause>"
  // (the old copy stays).
  [[nodiscard]] Status Reload();

 private:
  friend class RecordWriter;
  friend class Units;

  // The component's row written or deleted on `x`; the rows changed. No
  // reload, no hook.
  Result<int64_t> PutOn(dbx::Executor& x, const core::device::ClientPolicy& policy) const;
  Result<int64_t> DeleteOn(dbx::Executor& x, std::string_view component) const;
  // Puts a committed change into the copy (`now` nullopt: the component has
  // none), so the next lookup answers it without a reload; a reload that
  // began before it cannot put the older table back.
  void Install(std::string_view component, const std::optional<core::device::ClientPolicy>& now);
  void Changed() const { hooks_.Fire(kTopicClientPolicy); }

  struct Snapshot {
    std::map<std::string, core::device::ClientPolicy, std::less<>> by_component;
    Time loaded_at;  // zero before the first load
    uint64_t generation = 0;  // of the reload that made it
  };

  std::shared_ptr<const Snapshot> Current() const;

  dbx::DB& db_;  // shared pool, owned by the caller
  const Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_. Replaced whole by a reload; readers copy the pointer and
  // look up outside the lock.
  std::shared_ptr<const Snapshot> snapshot_;
  // Guarded by mu_. Each reload draws a number before it queries and installs
  // its copy only when no later-started reload has installed one: a slow
  // reload must not put back a table read before a change made here.
  uint64_t next_generation_ = 0;
  HookList<std::string_view> hooks_;
};

// Creates the table when missing and loads the copy. Errors:
// "init client policy schema: <cause>", "load client policy: <cause>".
// `db` and `clock` must outlive the store.
Result<std::unique_ptr<ClientPolicyStore>> NewClientPolicyStore(dbx::DB& db, const Clock& clock = base::SystemClock());

}  // namespace kovrin::adapter::repo
