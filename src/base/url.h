// The pieces of a URL every module reads the same way: the authority of an
// absolute URL, the host and port inside it, and the escaping of a query
// value. Pure and thread-safe. A whole URL as an HTTP client reads it is
// `httpclient::SplitURL`; a listen address "host:port" is `SplitHostPort`
// of net.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovrin::base {

// "scheme://[userinfo@]host[:port]" up to the first "/", "?" or "#". Views
// into the text given.
struct URLAuthority {
  std::string_view Scheme;     // before the first "://", as written
  std::string_view Authority;  // after "://", up to the first "/", "?" or "#"
  std::string_view HostPort;   // the authority after its last "@"
  bool HasUserInfo = false;    // the authority holds an "@"
};

// nullopt when the text holds no "://". Nothing else is checked: callers
// that need a valid scheme or no blanks check that themselves.
std::optional<URLAuthority> SplitURLAuthority(std::string_view url);

// The host and port of an authority's "host[:port]": a bracketed IPv6
// literal without its brackets, else the text before the last ":". Views
// into the text given.
struct URLHost {
  std::string_view Host;  // may be empty
  std::string_view Port;  // decimal digits; empty when none is named
};

// nullopt for a "[" without its "]", anything but ":port" after the "]", a
// bracket in a host not written in brackets, and a port that is not decimal
// digits only.
std::optional<URLHost> SplitURLHost(std::string_view host_port);

// The URL as logs and answers show it: without user information, query and
// fragment, which may carry credentials ("https://u:p@siem/in?token=x" reads
// "https://siem/in"). Everything from the first "?" or "#" goes first, so a
// "://" in a query is never read as a scheme's; text that is no absolute URL
// loses only its query and fragment.
std::string URLWithoutSecrets(std::string_view url);

// A query value escaped as form encoding does: letters, digits and "-_.~"
// kept, a blank as "+", every other byte as "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace kovrin::base
