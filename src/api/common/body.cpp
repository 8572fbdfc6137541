/*
 * Parses body text and lets only a JSON object through to the decoders.
 */
#include "api/common/body.h"

namespace kovrin::api::common {

Result<json::Value> ParseBodyObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return v.error();
  if (!v->is_object()) return Error("request body is not a JSON object");
  return v;
}

}  // namespace kovrin::api::common
