// HTTP's own small tables, shared by the server and the outgoing client: the
// reason phrases of status codes and the token characters of field names.
#pragma once

#include <string_view>

namespace kovrin::base {

// The reason phrase of `code` as Go's http.StatusText gives it ("Not Found",
// "Request Entity Too Large"), "" for a code without one.
std::string_view HTTPStatusText(int code);

// A tchar of RFC 9110: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool IsHTTPTokenChar(char c);
// A non-empty run of tchars (a field name, a method, a coding).
bool IsHTTPToken(std::string_view s);

}  // namespace kovrin::base
