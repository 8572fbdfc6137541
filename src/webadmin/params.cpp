#include "webadmin/params.h"

#include <cmath>
#include <limits>

namespace kovrin::webadmin {
namespace {

const json::Value* Member(const port::ActionParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}

// Whether `v` holds, at any depth, an integer that a double does not hold
// exactly.
bool HasInexactInteger(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() > static_cast<uint64_t>(kMaxExactInteger);
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n > kMaxExactInteger || n < -kMaxExactInteger;
  }
  if (v.is_array() || v.is_object()) {
    for (const json::Value& e : v) {
      if (HasInexactInteger(e)) return true;
    }
  }
  return false;
}

}  // namespace

Status CheckParams(const port::ActionParams& params) {
  for (const auto& [key, v] : params) {
    if (HasInexactInteger(v)) return Error::Of(base::ErrorKind::kInvalid, "invalid params");
  }
  return Ok();
}

std::string TextParam(const port::ActionParams& params, std::string_view key) {
  const json::Value* v = Member(params, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

int64_t NumberOf(const json::Value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return 0;
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts exactly.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

int64_t NumberParam(const port::ActionParams& params, std::string_view key) {
  const json::Value* v = Member(params, key);
  return v == nullptr ? 0 : NumberOf(*v);
}

std::vector<std::string> TextListParam(const port::ActionParams& params, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = Member(params, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<int64_t> NumberListParam(const port::ActionParams& params, std::string_view key) {
  std::vector<int64_t> out;
  const json::Value* v = Member(params, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (e.is_number()) out.push_back(NumberOf(e));
  }
  return out;
}

std::optional<bool> FlagParam(const port::ActionParams& params, std::string_view key) {
  const json::Value* v = Member(params, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace kovrin::webadmin
