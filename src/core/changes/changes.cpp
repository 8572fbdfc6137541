/*
 * A client's "since" text is parsed into a table of revisions by kind, and a table can be reduced
 * to the known kinds it names. Parsing checks the form only: aliases and unknown kinds stay as
 * written until WatchedKinds maps and filters them.
 */
#include "core/changes/changes.h"

#include <algorithm>

#include "base/strings.h"

namespace kovrin::core::changes {
namespace {
constexpr std::string_view kSinceForm = "kind:rev[,kind:rev]";
}

// Names without an alias come back unchanged, as a view of the caller's text, which must outlive
// the result.
std::string_view CanonicalKind(std::string_view name) {
  if (name == "server_group") return "group";
  if (name == "notify_channel") return "notify_channels";
  if (name == "notify_attempt") return "notify_attempts";
  return name;
}

bool IsKnownKind(std::string_view kind) {
  return std::find(kKnownKinds.begin(), kKnownKinds.end(), kind) != kKnownKinds.end();
}

std::vector<std::string> WatchedKinds(const Table& t) {
  std::vector<std::string> out;
  for (const auto& [kind, rev] : t) {
    const std::string_view canon = CanonicalKind(kind);
    if (!IsKnownKind(canon)) continue;
    // Two names can map to one kind: "group" and "server_group" give a single "group".
    if (std::find(out.begin(), out.end(), canon) != out.end()) continue;
    out.emplace_back(canon);
  }
  return out;
}

Result<Table> ParseSince(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  Table out;
  // Blank text is valid and gives an empty table.
  if (s.empty()) return out;
  const Error bad_format = Error::Of(base::ErrorKind::kInvalid, StrCat("invalid since format: expected ", kSinceForm));
  // Outer spaces are already gone, so this refuses inner ones, as in "group:1, rule:2".
  if (s.find_first_of("{}[]\"= ") != std::string_view::npos) return bad_format;
  for (std::string_view piece : base::Split(s, ",")) {
    piece = base::TrimSpace(piece);
    if (piece.empty()) return bad_format;
    const auto parts = base::Split(piece, ":");
    if (parts.size() != 2) return bad_format;
    const std::string_view kind = base::TrimSpace(parts[0]);
    const std::string_view rev_text = base::TrimSpace(parts[1]);
    if (kind.empty() || rev_text.empty()) return bad_format;
    const auto rev = base::ParseInt64(rev_text);
    if (!rev) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("invalid revision for kind ", Quote(kind), ": expected ", kSinceForm));
    }
    // A repeated kind keeps its last revision: "group:3,group:5" stores 5.
    out[std::string(kind)] = *rev;
  }
  return out;
}

}  // namespace kovrin::core::changes
