// What a channel receives: the event texts, the three message formats, and
// how an answer is judged.
#include <cstdio>

#include "adapter/notify/dispatcher.h"
#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "httpclient/address.h"
#include "httpclient/client.h"
#include "json/writer.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;

// The Telegram marks by kind; a kind missing here gets the bell.
std::string_view KindEmoji(std::string_view kind) {
  if (kind == cn::kApprovalRequested) return "\xF0\x9F\x94\x94";      // U+1F514 bell
  if (kind == cn::kWebActionRequested) return "\xE2\x9C\x8D\xEF\xB8\x8F";  // U+270D U+FE0F writing hand
  if (kind == cn::kAdminNotify) return "\xF0\x9F\x91\xA4";            // U+1F464 bust in silhouette
  if (kind == cn::kTest) return "\xF0\x9F\x91\x8B";                   // U+1F44B waving hand
  return "\xF0\x9F\x94\x94";
}

// Only a resolved request takes its mark from the resolution; other kinds go to KindEmoji. A
// resolution outside the three tested here, such as a failed one, falls through to the warning
// sign.
std::string_view TelegramMark(const cn::Event& e) {
  if (e.Kind != cn::kApprovalResolved) return KindEmoji(e.Kind);
  if (e.Resolution == cn::kResolutionApproved) return "\xE2\x9C\x85";  // U+2705
  if (e.Resolution == cn::kResolutionDenied) return "\xE2\x9B\x94";    // U+26D4
  if (e.Resolution == cn::kResolutionExpired) return "\xE2\x8C\x9B";   // U+231B
  return "\xE2\x9A\xA0\xEF\xB8\x8F";                                  // U+26A0 U+FE0F
}

// Slack replaces these colon names with its own emoji. Admin notices and web actions share the
// bell here, although Telegram gives each its own mark.
std::string_view SlackMark(const cn::Event& e) {
  if (e.Kind == cn::kTest) return ":wave:";
  if (e.Kind != cn::kApprovalResolved) return ":bell:";
  if (e.Resolution == cn::kResolutionApproved) return ":white_check_mark:";
  if (e.Resolution == cn::kResolutionDenied) return ":no_entry:";
  if (e.Resolution == cn::kResolutionExpired) return ":hourglass:";
  return ":warning:";
}

// Whether a message shows the expiry: a resolved request's expiry is past news.
bool ShowsExpiry(const cn::Event& e) { return !e.ExpiresAt.IsZero() && e.Kind != cn::kApprovalResolved; }

// "14:05 UTC".
std::string ClockUTC(base::Time t) {
  const auto c = t.UTC().ToCivil();
  // "14:05 UTC" needs nine characters and a terminator, so 16 bytes leave room, and snprintf stops
  // at the buffer's end.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d:%02d UTC", c.hour, c.minute);
  return buf;
}

// The page the links open: the topic, else the event kind.
std::string_view PageKind(const cn::Event& e) { return e.Topic.empty() ? std::string_view(e.Kind) : e.Topic; }

// The standard HTML escapes of the five special characters.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersand of an escape already written is not escaped again:
  // "<b>" becomes "&lt;b&gt;", not "&amp;lt;b&amp;gt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The ID is the first 8 bytes of the hash, written as 16 hex digits. The fixed prefix keeps it
// apart from a plain hash of the same key ID; changing the prefix or the length gives the same key
// another ID.
std::string GatewayID(std::string_view gateway_key_id) {
  const auto digest = crypto::Sha256(StrCat("zor-gateway-id:", gateway_key_id));
  return base::HexEncode(ByteView(digest.data(), 8));
}

// The sentence shared by the three message formats. Apart from the step number the texts are fixed
// and hold nothing from the event, which is why the Slack format can insert them without escaping.
// A new text that quotes event data would need escaping there. Unknown kinds, topics and
// resolutions each end in a general sentence, not an error.
std::string EventText(const cn::Event& e) {
  const std::string_view kind = e.Kind;
  if (kind == cn::kTest) return "Test message from your ZOR gateway \xE2\x80\x94 this channel works";
  if (kind == cn::kAdminNotify) {
    const std::string_view topic = e.Topic;
    if (topic == "relay_pending") return "A gateway is waiting to be let onto the relay";
    if (topic == "device_pending") return "A new device is waiting for approval";
    if (topic == "signer_pending") return "A new signer is waiting for approval";
    if (topic == "client_policy_set") {
      return "A minimum client version was set \xE2\x80\x94 older builds will stop connecting at its deadline. "
             "Update before then";
    }
    if (topic == "client_policy_cleared") {
      return "The minimum client version was removed \xE2\x80\x94 every build is served again";
    }
    return "Something on the gateway needs an admin";
  }
  if (kind == cn::kApprovalResolved) {
    const std::string_view r = e.Resolution;
    if (r == cn::kResolutionApproved) return "An access request was approved";
    if (r == cn::kResolutionDenied) return "An access request was denied";
    if (r == cn::kResolutionExpired) return "An access request expired with no answer";
    if (r == cn::kResolutionFailed) return "An access request was approved but the CA refused to sign it";
    return "An access request was closed";
  }
  if (kind == cn::kApprovalRequested) {
    // Steps 0 and 1 read the same, so a single-step request shows no number; step 2 adds "(step
    // 2)".
    if (e.Step <= 1) return "An access request is waiting for approval";
    return StrCat("An access request is waiting for approval (step ", e.Step, ")");
  }
  if (kind == cn::kWebActionRequested) return "A web-admin change is waiting for a signature on the phone";
  return "Gateway event";
}

// No value means delivered. Otherwise the flag is true for redirects and for client errors other
// than 408, 425 and 429, and false for the rest. So 404 with no detail gives {true, "HTTP 404"},
// and 429 with "slow down" gives {false, "HTTP 429: slow down"}.
std::optional<cn::DeliveryError> Classify(int status, std::string_view detail) {
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string text = StrCat("HTTP ", status);
  if (!detail.empty()) text.append(": ").append(detail);
  if (status >= 300 && status <= 399) {
    return cn::DeliveryError{true, StrCat(text, " (redirects are not followed; use the final URL)")};
  }
  // Timeout, too early and too many requests describe the moment, not the request. This test must
  // stay ahead of the 4xx range below, which would otherwise flag them true.
  if (status == 408 || status == 425 || status == 429) return cn::DeliveryError{false, std::move(text)};
  if (status >= 400 && status <= 499) return cn::DeliveryError{true, std::move(text)};
  // Server errors end here, and so does a status below 200.
  return cn::DeliveryError{false, std::move(text)};
}

std::string CleanDetail(std::string_view body) {
  // Cut before a character that would cross the limit, so a character split
  // by the limit goes whole rather than turning into a replacement.
  size_t cut = 0;
  // After each turn, cut lies on a character boundary and is at most kDetailBytes. The loop stops
  // at the limit, so a huge body is not decoded to its end.
  while (cut < body.size()) {
    const base::Rune r = base::DecodeRune(body.substr(cut));
    if (cut + r.len > kDetailBytes) break;
    cut += r.len;
  }
  // Trimming follows the cut, so white space left at the new end goes as well. Leading white space
  // has already used up part of the limit by then.
  const std::string_view raw = base::TrimSpace(body.substr(0, cut));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const base::Rune r = base::DecodeRune(raw.substr(i));
    // An error rune of length 1 is a byte that is not valid UTF-8. A real U+FFFD in the input is
    // three bytes long and is copied unchanged. NUL is replaced too.
    const bool bad = (r.cp == base::kRuneError && r.len == 1) || r.cp == 0;
    const size_t len = bad ? 3 : r.len;  // U+FFFD takes three bytes
    // The limit is checked again because a replacement can grow the text: ten invalid bytes of
    // input become thirty bytes of output.
    if (out.size() + len > kDetailBytes) break;
    if (bad) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(raw.substr(i, r.len));
    }
    // Advances by the bytes read, not by len, the bytes written; using len would skip two input
    // bytes after each replaced one.
    i += r.len;
  }
  return out;
}

// Checks the form of a target URL and makes no connection. The first rule broken decides the
// message, so plain http under https_only is told to use https, while another scheme hears about
// http or https.
Status CheckURL(std::string_view url, bool https_only, bool allow_private) {
  const auto parts = httpclient::SplitURL(url);
  if (!parts || parts->host.empty()) return Error::Of(base::ErrorKind::kInvalid, "url must be an absolute http(s) URL");
  if (parts->scheme == "http" && https_only) return Error::Of(base::ErrorKind::kInvalid, "url must use https");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Error::Of(base::ErrorKind::kInvalid, "url must use http or https");
  }
  if (parts->has_credentials) {
    return Error::Of(base::ErrorKind::kInvalid, "url must not carry credentials before the host");
  }
  if (!allow_private) {
    // Only a host written as an IP address is judged here; a host name does not parse as one and
    // is not looked up.
    if (const auto ip = base::ParseIP(parts->host); ip && httpclient::IsBlockedIP(*ip)) {
      const Error& blocked = httpclient::ErrBlockedDestination();
      return blocked.WrapAs(StrCat(blocked.message(), ": ", ip->String(),
                                   " (set [notify] allow_private_targets = true in gateway.toml to allow)"));
    }
  }
  return Ok();
}

std::string MaskURL(std::string_view url) { return httpclient::RedactURL(url); }

// Builds the body for webhook and Slack channels. Telegram is not a kind known here, since its
// body also needs a chat ID and comes from TelegramMessage. The time passed in reaches only the
// webhook body, as occurred_at.
Result<std::string> Dispatcher::Render(std::string_view kind, base::Time now, const cn::Event& e) const {
  json::Writer w;
  if (kind == "webhook") {
    w.BeginObject();
    w.Field("version", 1);
    w.Field("event", e.Kind);
    w.Field("event_id", e.ID);
    w.FieldOmitEmpty("topic", e.Topic);
    w.FieldOmitEmpty("resolution", e.Resolution);
    w.FieldOmitEmpty("step", e.Step);
    w.Field("gateway_id", gateway_id_);
    w.Field("occurred_at", now.UTC().RFC3339());
    // Unlike the chat formats, a webhook gets the expiry of a resolved request too, so this tests
    // the time itself and not ShowsExpiry.
    if (!e.ExpiresAt.IsZero()) w.Field("expires_at", e.ExpiresAt.UTC().RFC3339());
    w.Field("message", EventText(e));
    w.FieldOmitEmpty("url", console_url_);
    w.FieldOmitEmpty("app_url", cn::AppLink(gateway_url_, PageKind(e), e.ID));
    w.EndObject();
    return w.Take();
  }
  if (kind == "slack") {
    std::string text = StrCat(SlackMark(e), " *ZOR* \xE2\x80\x94 ", EventText(e));
    if (ShowsExpiry(e)) {
      // Slack shows this date token in the reader's own time zone and falls back to the text after
      // the bar. For Unix time 1700000000 it reads <!date^1700000000^{time}|22:13 UTC>.
      text += StrCat(" \xC2\xB7 expires <!date^", e.ExpiresAt.Unix(), "^{time}|", ClockUTC(e.ExpiresAt), ">");
    }
    if (!console_url_.empty()) text += StrCat(" \xC2\xB7 <", console_url_, "|Open console>");
    if (const std::string link = cn::AppLink(gateway_url_, PageKind(e), e.ID); !link.empty()) {
      text += StrCat(" \xC2\xB7 <", link, "|Open in ZOR app>");
    }
    if (!e.ID.empty()) text += StrCat(" \xC2\xB7 `", e.ID, "`");
    w.BeginObject();
    w.Field("text", text);
    w.EndObject();
    return w.Take();
  }
  return Error::Of(base::ErrorKind::kInvalid, StrCat("unknown channel kind ", Quote(kind)));
}

// The text is sent with parse_mode HTML, so the tags are written literally and the inserted values
// pass through EscapeHTML; a bare "<" in one would be read as markup.
std::string Dispatcher::TelegramMessage(std::string_view chat_id, const cn::Event& e) const {
  std::string text = StrCat(TelegramMark(e), " <b>ZOR</b> \xE2\x80\x94 ", EscapeHTML(EventText(e)));
  if (ShowsExpiry(e)) text += StrCat("\nExpires ", ClockUTC(e.ExpiresAt));
  if (!e.ID.empty()) text += StrCat("\n<code>", EscapeHTML(e.ID), "</code>");

  struct Button {
    // The label may be a view because the labels are string literals; the URL is owned, as it is
    // moved out of a local string.
    std::string_view text;
    std::string url;
  };
  std::vector<Button> buttons;
  if (std::string page = cn::OpenPageURL(gateway_url_, PageKind(e), e.ID); !page.empty()) {
    buttons.push_back({"Open in ZOR app", std::move(page)});
  }
  if (!console_url_.empty()) buttons.push_back({"Open console", console_url_});

  json::Writer w;
  w.BeginObject();
  w.Field("chat_id", chat_id);
  w.Field("text", text);
  w.Field("parse_mode", "HTML");
  // With neither link available, reply_markup is left out rather than sent with an empty keyboard.
  if (!buttons.empty()) {
    w.Key("reply_markup");
    w.BeginObject();
    w.Key("inline_keyboard");
    // Telegram takes the keyboard as an array of rows, each an array of buttons. The inner array
    // is the single row that holds both buttons side by side.
    w.BeginArray();
    w.BeginArray();
    for (const auto& b : buttons) {
      w.BeginObject();
      w.Field("text", b.text);
      w.Field("url", b.url);
      w.EndObject();
    }
    w.EndArray();
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace kovrin::adapter::notify
