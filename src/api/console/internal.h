// Helpers shared by the console's handler files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "adapter/httpapi/common.h"
#include "api/console/api.h"
#include "core/access/signer_role.h"
#include "json/reader.h"

namespace kovrin::api::console {

namespace httpapi = adapter::httpapi;
using adapter::httpapi::ErrorJSON;
using adapter::httpapi::FreshUnix;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WithinSkew;
using adapter::httpapi::WriteJSONText;

// A console error: {"error": message}, no "code".
inline Response Err(int status, std::string_view message) { return ErrorJSON(status, message); }

// Reads the request body, a JSON object of at most `limit` bytes, into `out`;
// false for anything else.
template <class T>
bool DecodeBody(const Request& req, T& out, size_t limit = kMaxWebBody) {
  if (req.body.size() > limit) return false;
  auto v = json::Parse(req.body);
  if (!v || !v->is_object()) return false;
  json::ObjectReader r(*v);
  ReadJSON(r, out);
  return r.ok();
}

// A parsed JSON value, and an object of them, as members of an answer.
struct JSONValue {
  const json::Value& v;
};
inline void WriteJSON(json::Writer& w, const JSONValue& x) { json::WriteValue(w, x.v); }
struct JSONMap {
  const std::map<std::string, json::Value>& m;
};
inline void WriteJSON(json::Writer& w, const JSONMap& x) {
  w.BeginObject();
  for (const auto& [k, v] : x.m) {
    w.Key(k);
    json::WriteValue(w, v);
  }
  w.EndObject();
}

}  // namespace kovrin::api::console
