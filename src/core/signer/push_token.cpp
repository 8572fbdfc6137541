/*
 * Shortens a token for display by recording where each character starts and slicing at those
 * offsets, so "abcdefghij" becomes "abcd…ghij" and eight characters stay whole.
 */
#include "core/signer/push_token.h"

#include <vector>

#include "base/strings.h"

namespace kovrin::core::signer {

std::string ShortToken(std::string_view token) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < token.size();) {
    starts.push_back(i);
    i += base::DecodeRune(token.substr(i)).len;
  }
  if (starts.size() <= 8) return std::string(token);
  return base::StrCat(token.substr(0, starts[4]), "…", token.substr(starts[starts.size() - 4]));
}

}  // namespace kovrin::core::signer
