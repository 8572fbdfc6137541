// PEM blocks ("-----BEGIN <type>-----", Base64 lines, "-----END <type>-----").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kovrin::crypto {

struct PEMBlock {
  std::string Type;  // the label after "BEGIN "
  Bytes Data;  // the decoded body
};

// The first well-formed block of `text`: text before it and everything after
// it is ignored, and so are any headers inside it. nullopt when there is none.
std::optional<PEMBlock> DecodePEM(std::string_view text);

// One block without headers, Base64 in lines of 64 characters, each line and
// the END line ending in a line feed.
std::string EncodePEM(std::string_view type, ByteView data);

}  // namespace kovrin::crypto
