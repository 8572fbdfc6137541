// The bytes of an answer as the HTTP session writes them: the worker
// serializes the handler's Response whole (head and body in one buffer), so
// that the I/O thread only writes it. Internal to this module.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/httpapi/message.h"

namespace kovrin::adapter::httpapi::detail {

struct Answer {
  std::string bytes;
  size_t conn_at = 0;   // where the head's "Connection" line starts, or would
  size_t head_end = 0;  // where the blank line that ends the head starts
  int version = 11;
  bool close = false;
  bool sent = false;   // the worker has sent the start of `bytes` and dropped it
  bool abort = false;  // drop the connection without an answer
  // A WebSocket upgrade: the handshake request, which the WebSocket answers.
  std::shared_ptr<WebSocketUpgrade> upgrade;
  std::optional<Request> handshake;
  // A deferred answer: the request waits on its connection for this.
  std::shared_ptr<DeferredAnswer> deferred;
  bool head_request = false;  // with `deferred`: how to frame the answer
  bool keep_alive = true;
};

// The handler's answer. Status 0 reads as 200, one outside 100-999 as 500.
// The server frames it itself: the handler's Content-Length,
// Transfer-Encoding and Connection fields are dropped ("Connection: close"
// closes the connection after it), fields with invalid names too, and CR, LF
// and NUL in values become blanks. No body for HEAD, 1xx, 204 and 304.
// `close` when the request did not keep the connection alive or the server is
// shutting down.
void SerializeResponse(const Response& res, bool head_request, bool close, Answer& a);

// An answer of the server itself, after which the connection closes.
void SerializeOwnAnswer(Answer& a, int status, std::string_view content_type, std::string_view body);

// "HTTP/1.1 100 Continue" and the blank line.
std::string_view ContinueAnswer();

// Points an answer written without "Connection: close" at closing after all
// (the shutdown began while the handler ran).
void MarkClosing(Answer& a);

}  // namespace kovrin::adapter::httpapi::detail
