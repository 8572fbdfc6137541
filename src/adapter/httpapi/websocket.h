// WebSocket connections for handlers that take a connection over from the
// HTTP server (the CA hub on "GET /v1/ca/ws").
//
// A handler answers with UpgradeWebSocket(req, session). The server then
// completes the handshake (101), clears the HTTP time-outs and runs `session`
// on a worker thread with the connection; when `session` returns, the
// connection is closed. Server shutdown does not wait for WebSocket sessions:
// their owner closes them (the hub at its Close); connections still open when
// the shutdown's grace period ends are cut.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "adapter/httpapi/message.h"
#include "base/error.h"
#include "base/time.h"

namespace kovrin::adapter::httpapi {

// One WebSocket connection. Writes are thread-safe (queued per connection and
// written one at a time, so frames never interleave); one reader at a time.
// Incoming messages are read ahead into a small bounded inbox, so pings are
// answered while the reader is busy.
// A time-out on a read or a write is fatal: the connection is closed and every
// later call fails, as with any broken connection.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Waits for the next whole message (text or binary; pings are answered and
  // not returned). `timeout` <= 0 waits without limit. Errors: the peer's
  // close ("websocket: close 1000 (normal)"), "i/o timeout", a broken or
  // closed connection, a message above the size limit.
  [[nodiscard]] virtual Result<std::string> ReadMessage(base::Duration timeout) = 0;

  // Hands every further message (those read ahead first) to `on_message`,
  // one after the other on the connection's I/O thread, until the
  // connection ends; blocks the caller until then and returns why it ended,
  // as ReadMessage would have (the peer's close, a broken connection, a
  // message above the limit, Close). No call of `on_message` follows the
  // return. `on_message` must not block: the connection's frames wait for it.
  // It may call Close and the send functions. One reader at a time, as
  // with ReadMessage.
  [[nodiscard]] virtual Error ReadEach(std::function<void(std::string)> on_message) = 0;

  // Sends one text frame, waiting until it has been written; `timeout` <= 0
  // waits without limit. Fails once the connection is closed.
  [[nodiscard]] virtual Status WriteText(std::string text, base::Duration timeout) = 0;

  // Queues one text frame behind those queued before it and returns at once,
  // without waiting for the network. Fails only when the connection is
  // already closed; a later failure to write it closes the connection, so
  // the reader learns of it.
  [[nodiscard]] virtual Status SendText(std::string text) = 0;

  // Sends a close frame with `code` and `reason` after the writes queued
  // before it, waiting at most `timeout`, then closes the connection.
  [[nodiscard]] virtual Status CloseWithFrame(uint16_t code, std::string reason, base::Duration timeout) = 0;

  // Drops the network connection at once, without a close frame; blocked
  // reads and writes fail. Idempotent; safe from any thread.
  virtual void Close() = 0;

  // The peer, as Request::remote_addr.
  virtual const std::string& RemoteAddr() const = 0;
};

struct WebSocketOptions {
  // A longer incoming message fails the read and ends the connection (close
  // code 1009).
  size_t max_message_bytes = 1 << 20;
  // Keep-alive: the server pings the peer every `idle_timeout` and drops the
  // connection at the first ping time that finds nothing come (no frame, no
  // pong) since the ping before: a peer silent for less than this is never
  // dropped, one silent for twice this always is. A pending ReadMessage
  // then fails with "websocket: The socket was closed due to a timeout". A
  // peer that answers pings is never dropped, however long it stays silent
  // otherwise. 0 (the default): no pings, no idle limit.
  base::Duration idle_timeout;
};

// Answers a WebSocket handshake request with the upgrade to `session`. A
// request that is no valid handshake (not GET, no "Upgrade: websocket" or
// "Connection: upgrade", "Sec-WebSocket-Version" other than 13, no
// "Sec-WebSocket-Key") gets 400 with a plain-text reason, and 426 with
// "Sec-WebSocket-Version: 13" for another version; `session` then never runs.
// Any Origin is accepted; no subprotocol, no compression.
Response UpgradeWebSocket(const Request& req, WebSocketSession session, WebSocketOptions options = {});

}  // namespace kovrin::adapter::httpapi
