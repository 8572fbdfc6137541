/*
 * Maps servers and groups to and from JSON, and checks or cleans the host names, display names and
 * ports typed for them. The checks return an error with text for the person typing, while
 * NormalizeName repairs its input and cannot fail. NormalizePorts runs ValidatePort on the ports
 * it takes and yields the primary-first list that Server stores and FormatAddress prints. Nothing
 * here keeps state between calls.
 */
#include "core/server/server.h"

#include "base/net.h"
#include "base/strings.h"

namespace kovrin::core::server {

void WriteJSON(json::Writer& w, const Server& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.FieldOmitEmpty("name", s.Name);
  w.Field("hostname", s.Hostname);
  w.FieldOmitEmpty("ip", s.IP);
  w.FieldOmitEmpty("port", s.Port);
  w.FieldOmitEmpty("ports", s.Ports);
  w.Field("group_id", s.GroupID);
  w.FieldOmitEmpty("principals", s.Principals);
  w.FieldOmitEmpty("tags", s.Tags);
  w.Field("created_at", s.CreatedAt);
  w.Field("created_by", s.CreatedBy);
  w.EndObject();
}

// The keys must match those in WriteJSON above, or a value written there is lost when the record
// is read back.
void ReadJSON(json::ObjectReader& r, Server& s) {
  r.Field("id", s.ID);
  r.Field("name", s.Name);
  r.Field("hostname", s.Hostname);
  r.Field("ip", s.IP);
  r.Field("port", s.Port);
  r.Field("ports", s.Ports);
  r.Field("group_id", s.GroupID);
  r.Field("principals", s.Principals);
  r.Field("tags", s.Tags);
  r.Field("created_at", s.CreatedAt);
  r.Field("created_by", s.CreatedBy);
}

void WriteJSON(json::Writer& w, const ServerGroup& g) {
  w.BeginObject();
  w.Field("id", g.ID);
  w.Field("name", g.Name);
  w.Field("created_at", g.CreatedAt);
  w.FieldOmitEmpty("created_by", g.CreatedBy);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ServerGroup& g) {
  r.Field("id", g.ID);
  r.Field("name", g.Name);
  r.Field("created_at", g.CreatedAt);
  r.Field("created_by", g.CreatedBy);
}

namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsLabelChar(c)) return false;
  }
  return true;
}

bool IsLatin1Control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Status ValidateHostname(std::string_view hostname) {
  if (hostname.empty()) return Error::Of(base::ErrorKind::kInvalid, "hostname is required");
  // Addresses must be accepted before the label checks, because the colons of an IPv6 address
  // would fail IsLabelChar.
  if (base::ParseIP(hostname)) return Ok();
  if (hostname.size() > 253) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("hostname must be 253 characters or fewer (got ", hostname.size(), ")"));
  }
  std::string_view name = hostname;
  // Left in place, the final dot would produce an empty last label, which ValidLabel refuses. Only
  // one is removed, so "a.b." passes while "a.b.." and "a..b" fail. The dot still counts towards
  // the 253 bytes above.
  if (name.ends_with('.')) name.remove_suffix(1);
  for (std::string_view label : base::Split(name, ".")) {
    if (!ValidLabel(label)) {
      return Error::Of(
          base::ErrorKind::kInvalid,
          StrCat("hostname ", Quote(hostname), " must be an IP or DNS name (use the name field for a display name)"));
    }
  }
  return Ok();
}

std::string NormalizeName(std::string_view name) {
  constexpr size_t kMaxNameBytes = 64;
  std::string mapped;
  mapped.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const base::Rune r = base::DecodeRune(name.substr(i));
    // Controls turn into spaces before the split below, so a byte such as 0x01 separates words
    // instead of surviving inside one: "a", 0x01, "b" ends up as "a b".
    base::AppendRune(mapped, IsLatin1Control(r.cp) ? U' ' : r.cp);
    i += r.len;
  }
  std::string out;
  for (std::string_view piece : base::Fields(mapped)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  if (out.size() <= kMaxNameBytes) return out;
  // Back off to a character boundary so the cut never leaves half a character.
  size_t cut = kMaxNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  // The cut can land just after a space between two words, so the end is trimmed once more.
  return std::string(base::TrimSpace(std::string_view(out).substr(0, cut)));
}

Status ValidatePort(int port) {
  if (port < 0 || port > 65535) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("port must be between 1 and 65535 (got ", port, ")"));
  }
  return Ok();
}

// Works in two passes: collect the distinct valid ports, then move the primary to the front. With
// primary 2222 and ports 22, 0, 2222, 22, 80, the taken list is 22, 2222, 80 and the result is
// 2222, 22, 80. With primary 0 the first port taken, 22, leads instead.
Result<NormalizedPorts> NormalizePorts(int primary, const std::vector<int>& ports) {
  std::vector<int> taken;
  auto is_taken = [&](int p) {
    for (int t : taken) {
      if (t == p) return true;
    }
    return false;
  };
  for (int p : ports) {
    if (p == 0 || is_taken(p)) continue;
    if (auto st = ValidatePort(p); !st) return st.error();
    taken.push_back(p);
  }
  // A primary already in the list was validated there. One that is not is checked last, so a bad
  // port in the list is reported before a bad primary.
  if (primary != 0 && !is_taken(primary)) {
    if (auto st = ValidatePort(primary); !st) return st.error();
    taken.push_back(primary);
  }
  NormalizedPorts out;
  // With nothing taken the result is port 0 and an empty list; returning here also keeps front()
  // from being called on an empty vector.
  if (taken.empty()) return out;
  out.Port = primary != 0 ? primary : taken.front();
  out.Ports.reserve(taken.size());
  out.Ports.push_back(out.Port);
  for (int p : taken) {
    if (p != out.Port) out.Ports.push_back(p);
  }
  return out;
}

std::string FormatPortList(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out;
}

std::string FormatAddress(std::string_view address, int port, const std::vector<int>& ports) {
  // A list with a single port falls through to the short form, which prints `port` and not the
  // list entry.
  if (ports.size() > 1) return StrCat(address, " (ports ", FormatPortList(ports), ")");
  if (port > 0) return StrCat(address, ":", port);
  return std::string(address);
}

}  // namespace kovrin::core::server
