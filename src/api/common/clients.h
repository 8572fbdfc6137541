// The tally of client names and versions seen in "X-ZOR-Client", and the
// header's grammar: filled by the process's client tally in front of every
// route and by the CA link's sighting hook, read by the views and by the
// certificate request's device sighting.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/writer.h"

namespace kovrin::api::common {

// The header a client names itself in: "name/version".
inline constexpr std::string_view kClientHeader = "X-ZOR-Client";

// The most distinct sightings kept; later new ones only count as dropped.
inline constexpr size_t kMaxClientSightings = 200;
// Bytes of each header half kept before cleaning.
inline constexpr size_t kClientFieldMax = 40;

struct ClientHeader {
  std::string name;
  std::string version;
};

// Keeps the first 40 bytes of `s`, then drops every character that is not an
// ASCII letter, digit, "+", "-", "." or "_" (so a multi-byte character cut
// at the limit vanishes whole).
std::string SanitizeClientField(std::string_view s);
// Trims `value`, splits it at the first "/" into name and version (no "/":
// no version) and cleans both halves.
ClientHeader ParseClientHeader(std::string_view value);
// Exactly "ZOR-Client" or "zor-cli": names the version gate always judges.
bool KnownPolicyClient(std::string_view name);

struct ClientSighting {
  std::string Name;
  std::string Version;
  Time FirstSeen;
  Time LastSeen;
  uint64_t Requests = 0;
};
void WriteJSON(json::Writer& w, const ClientSighting& s);

struct ClientListing {
  // Newest last-seen first; equal times by name and version, one after the
  // other, in ascending byte order.
  std::vector<ClientSighting> clients;
  uint64_t dropped = 0;
};

// At most 200 distinct (name, version) sightings, in memory for the life of
// the process. Thread-safe: one mutex held for each whole operation.
class ClientRegistry {
 public:
  // An empty name records nothing. A known pair gets `now` as its last-seen
  // time and one more request; a new pair is kept while fewer than 200 are
  // held, else counted as dropped. True only when a new pair was kept.
  bool Record(std::string_view name, std::string_view version, Time now);
  // A copy of every sighting and the dropped count.
  ClientListing List() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ClientSighting, std::less<>> by_key_;  // name "/" version; guarded by mu_
  uint64_t dropped_ = 0;  // guarded by mu_
};

}  // namespace kovrin::api::common
