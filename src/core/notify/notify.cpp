/*
 * Builds channel settings from raw input, and links that open a page of a gateway either in the
 * app or in a browser. Both links share PagePath, so kind and id are escaped alike.
 */
#include "core/notify/notify.h"

#include "base/strings.h"
#include "base/url.h"

namespace kovrin::core::notify {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High half first: "/" is 0x2F and becomes %2F.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

std::string PagePath(std::string_view page_kind, std::string_view id) {
  std::string path = "/" + PathEscape(page_kind);
  // Without an id the link names just the page, with no trailing slash.
  if (!id.empty()) path += "/" + PathEscape(id);
  return path;
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Bytes above 0x7F would be negative where char is signed and index outside kHex. Non-ASCII
    // text is escaped byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    // A slash is not in this set, so an id "a/b" becomes "a%2Fb" and stays one path segment.
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::optional<ChannelConfig> ConfigFrom(std::string_view url, std::string_view bot_token, std::string_view chat_id) {
  ChannelConfig cfg;
  auto put = [&cfg](const char* key, std::string_view v) {
    v = base::TrimSpace(v);
    // A blank value leaves no key at all, so three blank inputs give nullopt below.
    if (!v.empty()) cfg[key] = std::string(v);
  };
  put("url", url);
  put("bot_token", bot_token);
  put("chat_id", chat_id);
  if (cfg.empty()) return std::nullopt;
  return cfg;
}

std::string AppLink(std::string_view gateway_url, std::string_view page_kind, std::string_view id) {
  const std::string_view gw = base::TrimRightChar(gateway_url, '/');
  if (gw.empty()) return "";
  // The gateway travels as a query value, so its own ":" and "/" need query escaping.
  return "roderurer://open" + PagePath(page_kind, id) + "?gw=" + base::QueryEscape(gw);
}

std::string OpenPageURL(std::string_view gateway_url, std::string_view page_kind, std::string_view id) {
  const std::string_view gw = base::TrimRightChar(gateway_url, '/');
  if (gw.empty()) return "";
  return std::string(gw) + "/v1/open" + PagePath(page_kind, id);
}

}  // namespace kovrin::core::notify
