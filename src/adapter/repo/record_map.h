// Listing order shared by every registry, and the map type they keep.
#pragma once

#include <algorithm>
#include <functional>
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
