// The one reader of JSON request bodies for every handler of the client and
// phone API.
//
// A body is one JSON object (nesting at most 64 deep). Members are matched
// without regard to case, an exact match winning; members nobody asks for are
// ignored. Integers take integer literals only: a fraction, an exponent or a
// value outside the field's range is refused. A member holding null leaves
// its field as it was, so an optional field reads null as absent.
#pragma once

#include <string_view>
#include <utility>

#include "adapter/httpapi/message.h"
#include "base/error.h"
#include "json/reader.h"

namespace kovrin::api::common {

// "invalid JSON: ..." for text that is not one document; "request body is
// not a JSON object" for any other document (also an empty body).
[[nodiscard]] Result<json::Value> ParseBodyObject(std::string_view body);

// The body read into `out`; the first error when it does not parse or a
// member has the wrong type (`out` may then be partly filled: answer the
// error and drop it).
template <json::JSONReadable T>
[[nodiscard]] Status DecodeBody(const adapter::httpapi::Request& req, T& out) {
  auto v = ParseBodyObject(req.body);
  if (!v) return v.error();
  return json::Decode(*v, out);
}

// For handlers whose decoding errors are ignored: each member is read on its
// own, so one of the wrong type leaves its field as it was and the others
// are still read. A body that is no JSON object leaves `out` as it was and
// gives that error, which such a handler may also ignore.
template <json::JSONReadable T>
Status DecodeBodyLenient(const adapter::httpapi::Request& req, T& out) {
  auto v = ParseBodyObject(req.body);
  if (!v) return v.error();
  // Members come in byte order of their names, so of "Name" and "name" the
  // exact lower-case spelling is read last and wins, as in a whole read.
  for (auto it = v->begin(); it != v->end(); ++it) {
    json::Value one = json::Value::object();
    one[it.key()] = it.value();
    T copy = out;
    if (json::Decode(one, copy).ok()) out = std::move(copy);
  }
  return Ok();
}

}  // namespace kovrin::api::common
