// The map every registry keeps its snapshots in, the copy-on-write update of
// one snapshot, and the listing order shared by every registry.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace kovrin::adapter::repo {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Id -> shared record snapshot, looked up by std::string_view without a copy.
// Every record is stored under its own id, so the key can be read back from
// the record.
template <class Ptr>
using RecordMap = std::unordered_map<std::string, Ptr, StringHash, std::equal_to<>>;

// Replaces the record under `id` by a changed copy: `change(copy)` runs on a
// private copy outside the lock and returns whether there is anything to
// install; the copy is installed only if the record is still the one it was
// made from (else the change runs again on the newer one). So the change and
// the check it makes are one atomic step, while the write lock is held only
// for a lookup and a pointer swap, and the replaced snapshot is released
// after the lock. `change` may run more than once and must only set fields
// and overwrite the caller's outputs. Returns false for an absent id or when
// `change` declined.
template <class Record, class Mutex, class Change>
bool CopyOnWrite(Mutex& mu, RecordMap<std::shared_ptr<const Record>>& records, std::string_view id,
                 Change&& change) {
  std::shared_ptr<const Record> current;
  {
    std::shared_lock lock(mu);
    auto it = records.find(id);
    if (it == records.end()) return false;
    current = it->second;
  }
  while (true) {
    auto copy = std::make_shared<Record>(*current);
    if (!change(*copy)) return false;
    std::shared_ptr<const Record> replaced;  // released after the lock
    std::unique_lock lock(mu);
    auto it = records.find(id);
    if (it == records.end()) return false;
    if (it->second == current) {
      replaced = std::exchange(it->second, std::move(copy));
      lock.unlock();
      return true;
    }
    current = it->second;
  }
}

// Installs `fresh` under `id`, or removes the id when `fresh` is null, only
// while `still(current)` holds for what is stored now (nullptr when absent);
// the look and the change in one hold of the write lock. For the registry
// sync, which must not undo a local change made after it looked. `still`
// runs under the lock and must not call back into the registry. Returns
// whether the map changed; the replaced snapshot is released after the lock.
template <class Record, class Mutex, class Still>
bool ReplaceIf(Mutex& mu, RecordMap<std::shared_ptr<const Record>>& records, std::string_view id, Still&& still,
               std::shared_ptr<const Record> fresh) {
  std::shared_ptr<const Record> replaced;  // released after the lock
  std::unique_lock lock(mu);
  auto it = records.find(id);
  if (!still(it == records.end() ? nullptr : it->second.get())) return false;
  if (fresh == nullptr) {
    if (it == records.end()) return false;
    replaced = std::move(it->second);
    records.erase(it);
    return true;
  }
  if (it == records.end()) {
    records.emplace(std::string(id), std::move(fresh));
  } else {
    replaced = std::exchange(it->second, std::move(fresh));
  }
  return true;
}

// The values of `records`, in no order (taken under the registry's lock).
template <class Ptr>
std::vector<Ptr> Values(const RecordMap<Ptr>& records) {
  std::vector<Ptr> out;
  out.reserve(records.size());
  for (const auto& entry : records) out.push_back(entry.second);
  return out;
}

// Orders records by `time_of(record)`, earlier instants first, equal instants
// by `id_of(record)` in ascending byte order. The order is total (ids are
// unique) and the same on every call while the records stay. Runs outside the
// lock: the snapshots it sorts cannot change.
template <class Ptr, class TimeOf, class IdOf>
void SortStable(std::vector<Ptr>& records, TimeOf time_of, IdOf id_of) {
  std::sort(records.begin(), records.end(), [&](const Ptr& a, const Ptr& b) {
    const Time ta = time_of(*a);
    const Time tb = time_of(*b);
    if (!ta.Equal(tb)) return ta.Before(tb);
    return id_of(*a) < id_of(*b);  // std::string compares as unsigned bytes
  });
}

}  // namespace kovrin::adapter::repo
