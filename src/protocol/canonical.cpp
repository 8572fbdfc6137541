#include "protocol/canonical.h"

namespace kovrin::protocol {
namespace {

// A generic reading turns every number into a double, and the double of the
// literal -0 is negative zero. The JSON parser reads "-0" as the integer 0 and
// loses the sign, so such literals are rewritten as "-0.0" first (only outside
// strings, and only where the token ends right after the zero).
std::string KeepNegativeZero(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const size_t next = i + 2;
      const bool ends = next >= text.size() || std::string_view("0123456789.eE").find(text[next]) == std::string_view::npos;
      if (ends) {
        out.append(text.substr(copied, next - copied));
        out += ".0";
        copied = next;
      }
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string CanonicalJSON(const json::Value& v) {
  json::Writer w(json::Writer::Mode::kCanonical);
  w.DropTopLevelMember(kGatewaySigMember);
  json::WriteValue(w, v);
  return w.Take();
}

Result<std::string> CanonicalJSONText(std::string_view json_text) {
  auto v = json::Parse(KeepNegativeZero(json_text));
  if (!v) return v.error();
  return CanonicalJSON(*v);
}

}  // namespace kovrin::protocol
