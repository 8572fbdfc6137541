// A phone's push token as logs and the console show it: the token is an
// address to the phone, so only its ends are shown.
#pragma once

#include <string>
#include <string_view>

namespace kovrin::core::signer {

// A token longer than 8 characters as its first 4 characters, "…" and its
// last 4; a shorter one whole. Cut at character boundaries, so that a hostile
// token cannot leave half a character in a log line.
std::string ShortToken(std::string_view token);

}  // namespace kovrin::core::signer
