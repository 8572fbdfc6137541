// The server's reading of one connection's bytes, without a socket: the
// same parser, limits and framing rules as the HTTP session (server.h), fed
// from a string. For tests and fuzzing of the request head and body framing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/message.h"

namespace kovrin::adapter::httpapi {

struct FramingOptions {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 2 * 1024 * 1024;
  // How many bytes arrive per read, as a socket may split them; 0 hands the
  // parser everything at once.
  size_t read_size = 0;
};

struct FramingEvent {
  enum class Kind {
    kContinue,  // the server sends "100 Continue" before it reads the body
    kRequest,   // a whole request goes to the handler
    kAnswer,    // the server answers by itself (and closes, unless 200 to "OPTIONS *")
  };
  Kind kind = Kind::kRequest;
  Request request;   // kRequest: what the handler is given (no peer address)
  int status = 0;    // kAnswer: 400, 413, 417, 431, 501, or 200 for "OPTIONS *"
  std::string body;  // kAnswer: the answer's body
};

struct FramingResult {
  std::vector<FramingEvent> events;
  // The server closes after the last event: a refusal, or a request without
  // keep-alive. Bytes after it are never read.
  bool closed = false;
  // Bytes of a request not yet complete when the input ended (the server
  // would wait for the rest).
  size_t pending = 0;
};

// Reads `bytes` as the requests of one connection, in order, assuming that
// every handler answers and keeps the connection open when the request
// allows it.
FramingResult FrameRequests(std::string_view bytes, const FramingOptions& options = {});

}  // namespace kovrin::adapter::httpapi
