// The canonical JSON form of a message and its hash: what the gateway signs.
//
// The message is taken as if written as JSON, read back as a generic value
// (every number a double) and written again compactly with the members of
// every object in byte order of their names; the top-level "gateway_sig"
// member is left out, nested members of that name stay.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/digest.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::protocol {

inline constexpr std::string_view kGatewaySigMember = "gateway_sig";

template <class T>
std::string CanonicalJSON(const T& msg) {
  json::Writer w(json::Writer::Mode::kCanonical);
  w.DropTopLevelMember(kGatewaySigMember);
  w.Write(msg);
  return w.Take();
}

// Of a parsed value, and of a JSON text (fails when the text is not JSON).
std::string CanonicalJSON(const json::Value& v);
Result<std::string> CanonicalJSONText(std::string_view json_text);

template <class T>
crypto::Sha256Digest CanonicalHash(const T& msg) {
  return crypto::Sha256(CanonicalJSON(msg));
}

}  // namespace kovrin::protocol
