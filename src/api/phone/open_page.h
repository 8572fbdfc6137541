// The open-in-app page: a fixed HTML page that hands a deep link to the phone
// app, as a button and at once from an inline script. The link is the page's
// only variable part and is escaped for each place it stands in.
#pragma once

#include <string>
#include <string_view>

namespace kovrin::api::phone {

// `s` for a double- or single-quoted HTML attribute value: "&", "<", ">",
// '"' and "'" as character references; every other byte unchanged.
std::string EscapeHTMLAttr(std::string_view s);

// `s` for the inside of a JavaScript string literal (either quote) in an
// inline script: "\" as "\\"; "'", '"', "<", ">", "&", "=" and "`" as
// \u00XX (so neither the string nor the script element can be closed);
// CR and LF as \r and \n; U+2028 and U+2029 as \u2028 and \u2029 (line ends
// to JavaScript); every other control byte (below 0x20, and 0x7F) as \u00XX.
// Other bytes, UTF-8 included, unchanged.
std::string EscapeJSString(std::string_view s);

// The whole page with `link` as the button's target and the script's
// destination.
std::string RenderOpenPage(std::string_view link);

}  // namespace kovrin::api::phone
