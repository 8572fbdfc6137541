/*
 * Turns a parsed value into canonical JSON; text is parsed first, then takes the same path.
 */
#include "protocol/canonical.h"

namespace kovrin::protocol {

std::string CanonicalJSON(const json::Value& v) {
  json::Writer w(json::Writer::Mode::kCanonical);
  // So {"b":1,"gateway_sig":"x","a":2} comes out as {"a":2,"b":1}.
  w.DropTopLevelMember(kGatewaySigMember);
  json::WriteValue(w, v);
  return w.Take();
}

Result<std::string> CanonicalJSONText(std::string_view json_text) {
  auto v = json::Parse(json_text);
  // The parser's error is returned as is, with no output.
  if (!v) return v.error();
  return CanonicalJSON(*v);
}

}  // namespace kovrin::protocol
