// How every action reads its parameters (a JSON object as decoded), one rule
// per kind, so that no action reads a value its own way. None fails: a member
// that is missing or of another type reads as the kind's empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "port/web_actions.h"

namespace kovrin::webadmin {

// The parameters are hashed, and so signed, with every number written as a
// double, while the actions take an integer as it is: an integer beyond
// 2^53 in magnitude would be executed as another value than the one the
// phone signed. Ok when every integer of `params`, at any depth, lies within
// ±2^53; otherwise error 400 "invalid params". Checked before any action
// reads its parameters, at proposal and at execution.
inline constexpr int64_t kMaxExactInteger = int64_t{1} << 53;
Status CheckParams(const port::ActionParams& params);

// The member's text when it is a JSON string, else "". Nothing is trimmed.
std::string TextParam(const port::ActionParams& params, std::string_view key);

// A number taken as an integer: a fraction is cut toward zero and the value
// held within the range of int64 (so no conversion is undefined); an integer
// value is taken unchanged. Anything else is 0.
int64_t NumberOf(const json::Value& v);
int64_t NumberParam(const port::ActionParams& params, std::string_view key);

// The non-empty string elements of a JSON list, in order; other elements are
// skipped; a member that is not a list gives none.
std::vector<std::string> TextListParam(const port::ActionParams& params, std::string_view key);

// The number elements of a JSON list (each as NumberOf), in order; other
// elements are skipped.
std::vector<int64_t> NumberListParam(const port::ActionParams& params, std::string_view key);

// The member's value when it is a JSON boolean, else nullopt.
std::optional<bool> FlagParam(const port::ActionParams& params, std::string_view key);

}  // namespace kovrin::webadmin
