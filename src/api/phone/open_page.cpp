/*
 * Builds the open-in-app page by joining three constant fragments around two copies of the link.
 * RenderOpenPage escapes the raw link separately for each place, once as an attribute value and
 * once as script string text. The functions keep no state between calls, and OpenInApp answers 404
 * for an empty link before it gets here.
 */
#include "api/phone/open_page.h"

#include <cstdio>

namespace kovrin::api::phone {
namespace {

// The page around its two insertion points: the link's attribute value
// between kPageHead and kPageMiddle, its script string between kPageMiddle
// and kPageTail.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Open ZOR</title>\n"
    "<style>\n"
    "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
    "font-size:18px;text-align:center;padding:48px 24px;}\n"
    "a.open{display:inline-block;margin-top:12px;padding:14px 28px;border-radius:12px;"
    "background:#007aff;color:#fff;text-decoration:none;}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<p>Opening the ZOR app\xE2\x80\xA6</p>\n"
    "<p><a class=\"open\" href=\"";
// Starts by closing the href quote that kPageHead leaves open and ends inside the script's string,
// which kPageTail closes; edit the three together. The inline script runs only while OpenInApp's
// Content-Security-Policy allows it.
constexpr std::string_view kPageMiddle =
    "\">Open ZOR app</a></p>\n"
    "<script>window.location.href = \"";
constexpr std::string_view kPageTail =
    "\";</script>\n"
    "</body>\n"
    "</html>\n";

void AppendU(std::string& out, unsigned c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out += buf;
}

}  // namespace

std::string EscapeHTMLAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an inserted reference is not escaped again: a&b becomes
  // a&amp;b.
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeJSString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte would be negative, miss the 0xE2 test
    // and pass for a control byte below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own increment this skips all three bytes. A sequence cut short by the end
      // of the input fails the bounds test above and is copied byte by byte.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\'':
      case '"':
      case '<':
      case '>':
      case '&':
      case '=':
      case '`':
        AppendU(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendU(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string RenderOpenPage(std::string_view link) {
  std::string out;
  // An estimate, not a limit: one escaped byte can take six characters, and the string grows if
  // needed.
  out.reserve(kPageHead.size() + kPageMiddle.size() + kPageTail.size() + 2 * link.size() + 64);
  out += kPageHead;
  out += EscapeHTMLAttr(link);
  out += kPageMiddle;
  out += EscapeJSString(link);
  out += kPageTail;
  return out;
}

}  // namespace kovrin::api::phone
