/*
 * Screens a WebSocket handshake request and answers with either a plain-text refusal or a 101
 * response whose `upgrade` carries the session and its limits; the session is only stored here,
 * not run.
 */
#include "adapter/httpapi/websocket.h"

#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

// True when the comma-separated header list `value` holds `token` (any case).
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view value : h.Values(name)) {
    for (std::string_view part : base::Split(value, ",")) {
      // Only the header's part is lower-cased, so `token` must be passed in lower case:
      // "keep-alive, Upgrade" yields "upgrade" and matches.
      if (base::ToLowerASCII(base::TrimSpace(part)) == token) return true;
    }
  }
  return false;
}

}  // namespace

Response UpgradeWebSocket(const Request& req, WebSocketSession session, WebSocketOptions options) {
  auto refuse = [](int status, std::string_view why) { return Response::Text(status, why); };
  // The first failed check decides the answer, so a POST without the upgrade token gets 400, not
  // 405.
  if (!HasToken(req.headers, "Connection", "upgrade")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(req.headers, "Upgrade", "websocket")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (base::TrimSpace(req.Header("Sec-WebSocket-Version")) != "13") {
    Response r = refuse(426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    // Names the version a refused client can retry with.
    r.headers.Set("Sec-WebSocket-Version", "13");
    return r;
  }
  // Only a blank key is refused here; its content is not decoded.
  if (base::TrimSpace(req.Header("Sec-WebSocket-Key")).empty()) {
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  Response r;
  r.status = 101;
  r.upgrade = std::make_shared<WebSocketUpgrade>();
  r.upgrade->session = std::move(session);
  r.upgrade->max_message_bytes = options.max_message_bytes;
  r.upgrade->idle_timeout = options.idle_timeout;
  return r;
}

}  // namespace kovrin::adapter::httpapi
