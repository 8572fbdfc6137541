/*
 * Cuts URLs into views and builds the text forms for logs and queries. SplitURLAuthority finds the
 * part between the scheme and the path, whose HostPort can then go to SplitURLHost.
 * URLWithoutSecrets relies on those views pointing into the caller's text.
 */
#include "base/url.h"

namespace kovrin::base {

std::optional<URLAuthority> SplitURLAuthority(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLAuthority out;
  out.Scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  out.Authority = rest.substr(0, rest.find_first_of("/?#"));
  out.HostPort = out.Authority;
  // The last "@" counts, so "a@b@host" has the host "host".
  if (const size_t at = out.Authority.rfind('@'); at != std::string_view::npos) {
    out.HasUserInfo = true;
    out.HostPort = out.Authority.substr(at + 1);
  }
  return out;
}

std::optional<URLHost> SplitURLHost(std::string_view host_port) {
  URLHost out;
  if (host_port.starts_with('[')) {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" the "]" is at 4, so three characters from 1 on give "::1"; ":80" is left for
    // the port.
    out.Host = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.Port = after.substr(1);
    }
  } else {
    const size_t last = host_port.rfind(':');
    // Without a colon `last` is npos, and substr then takes the whole text.
    out.Host = host_port.substr(0, last);
    if (last != std::string_view::npos) out.Port = host_port.substr(last + 1);
    if (out.Host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  for (const char c : out.Port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return out;
}

std::string URLWithoutSecrets(std::string_view url) {
  const std::string_view shown = url.substr(0, url.find_first_of("?#"));
  const auto authority = SplitURLAuthority(shown);
  if (!authority || !authority->HasUserInfo) return std::string(shown);
  const size_t host_at = static_cast<size_t>(authority->HostPort.data() - shown.data());
  return std::string(shown.substr(0, authority->Scheme.size() + 3)).append(shown.substr(host_at));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Bytes from 0x80 up would be negative in a signed char and break the table index below.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kovrin::base
