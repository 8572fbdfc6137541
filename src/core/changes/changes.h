// Change revisions: which record kinds changed, as a counter per kind that
// the change feeds hand to clients and clients hand back ("since").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovrin::core::changes {

// Record kind -> revision.
using Table = std::map<std::string, int64_t>;

inline Table Clone(const Table& t) { return t; }

// The known kinds, in their fixed order.
inline constexpr std::array<std::string_view, 15> kKnownKinds = {
    "signer", "device", "server", "group", "rule", "notify_channels", "notify_attempts", "client_policy",
    "network", "approval", "admin", "session", "web_session", "system", "freeze",
};

// The canonical kind a client's name stands for ("server_group" -> "group",
// "notify_channel" -> "notify_channels", "notify_attempt" ->
// "notify_attempts"); every other name stands for itself.
std::string_view CanonicalKind(std::string_view name);
bool IsKnownKind(std::string_view kind);

// The canonical known kinds named in `t`, each once, unknown names dropped.
std::vector<std::string> WatchedKinds(const Table& t);

// Reads "kind:rev[,kind:rev]". Blank text gives an empty table. Kinds are
// kept as written (no alias mapping, no check against the known list); a kind
// named twice keeps its last revision. Errors:
// "invalid since format: expected kind:rev[,kind:rev]",
// "invalid revision for kind %q: expected kind:rev[,kind:rev]".
Result<Table> ParseSince(std::string_view text);

}  // namespace kovrin::core::changes
