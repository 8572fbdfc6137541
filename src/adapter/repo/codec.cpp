#include "adapter/repo/codec.h"

namespace kovrin::adapter::repo::internal {

Time DecodeTime(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  return t ? *t : Time();
}

std::optional<Time> DecodeOptTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace kovrin::adapter::repo::internal
