/*
 * Turns the client header into a cleaned name and version, and tallies such pairs in a map under
 * one mutex. Parsing trims, splits, then cleans each half. Record updates or adds one entry; List
 * copies the entries out and orders the copy.
 */
#include "api/common/clients.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace kovrin::api::common {
namespace {

bool KeptClientChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string SanitizeClientField(std::string_view s) {
  // Cut first, then filter: the limit is on what was sent.
  s = s.substr(0, std::min(s.size(), kClientFieldMax));
  // Dropped characters leave no gap: "my app" becomes "myapp".
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (KeptClientChar(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

ClientHeader ParseClientHeader(std::string_view value) {
  while (!value.empty() && IsSpace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && IsSpace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return {};
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return {SanitizeClientField(value), ""};
  // Only the first slash splits. "zor-cli/1.2/x" gives version "1.2x", since cleaning removes the
  // second one.
  return {SanitizeClientField(value.substr(0, slash)), SanitizeClientField(value.substr(slash + 1))};
}

bool KnownPolicyClient(std::string_view name) { return name == "ZOR-Client" || name == "zor-cli"; }

void WriteJSON(json::Writer& w, const ClientSighting& s) {
  w.BeginObject();
  w.Field("name", s.Name);
  w.Field("version", s.Version);
  w.Field("first_seen", s.FirstSeen);
  w.Field("last_seen", s.LastSeen);
  w.Field("requests", s.Requests);
  w.EndObject();
}

bool ClientRegistry::Record(std::string_view name, std::string_view version, Time now) {
  if (name.empty()) return false;
  // Cleaned fields hold no slash, so two different pairs from ParseClientHeader cannot share a
  // key.
  const std::string key = StrCat(name, "/", version);
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    it->second.LastSeen = now;
    ++it->second.Requests;
    return false;
  }
  // Reached only by pairs not found above: at 200 entries the known ones are still counted. The
  // dropped count grows per call, so one refused pair seen three times adds 3.
  if (by_key_.size() >= kMaxClientSightings) {
    ++dropped_;
    return false;
  }
  by_key_.emplace(key, ClientSighting{std::string(name), std::string(version), now, now, 1});
  return true;
}

ClientListing ClientRegistry::List() const {
  ClientListing out;
  {
    // The lock covers only the copying, so sorting does not hold up Record.
    std::lock_guard lock(mu_);
    out.clients.reserve(by_key_.size());
    for (const auto& [key, s] : by_key_) out.clients.push_back(s);
    out.dropped = dropped_;
  }
  std::sort(out.clients.begin(), out.clients.end(), [](const ClientSighting& a, const ClientSighting& b) {
    if (!a.LastSeen.Equal(b.LastSeen)) return a.LastSeen.After(b.LastSeen);
    return a.Name + a.Version < b.Name + b.Version;
  });
  return out;
}

}  // namespace kovrin::api::common
