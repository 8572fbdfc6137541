// The standard reason phrases of HTTP status codes, shared by the server's
// status lines and the outgoing client's status texts.
#pragma once

#include <string_view>

namespace kovrin::base {

// The reason phrase of `code` as Go's http.StatusText gives it ("Not Found",
// "Request Entity Too Large"), "" for a code without one.
std::string_view HTTPStatusText(int code);

}  // namespace kovrin::base
