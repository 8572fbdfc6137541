// The reading half of an HTTP connection without its socket: the request
// parser, the framing rules a request head must pass before its body is
// read, the body framing, and the making of the handler's Request. The HTTP session feeds it
// what it reads; FrameRequests (framing.h) feeds it a byte string. Internal
// to this module.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapter/httpapi/message.h"

namespace kovrin::adapter::httpapi::detail {

// A request as read off the wire, before the server makes a Request of it.
struct ParsedRequest {
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;   // the head's fields; trailer fields are not kept
  std::string body;  // chunked framing removed
  bool keep_alive = false;
};

// An answer of the server itself in place of the handler's, after which the
// connection closes (the rest of the request is drained for a while first,
// so that the client reads the answer instead of a reset).
struct Refusal {
  int status = 0;
  std::string_view content_type;
  std::string_view body;
};

// Beast's parser for a request head, filling a ParsedRequest. Beast's own
// request parser keeps fields in a container whose insert throws on a name
// or value of 64 KiB or more; this one keeps them in our Headers and notes
// what the framing rules look at. The body is not Beast's: RequestReader
// takes the framing from here.
class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  HeadParser(size_t max_header_bytes);

  ParsedRequest& message() { return msg_; }

  // Noted from the head's fields.
  int host_fields() const { return host_fields_; }
  bool has_transfer_encoding() const { return has_te_; }
  bool has_content_length() const { return has_cl_; }
  const std::string& transfer_codings() const { return te_; }  // the Transfer-Encoding values joined with ","
  const std::string& expect() const { return expect_; }        // the first Expect value

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  ParsedRequest msg_;
  int host_fields_ = 0;
  bool has_te_ = false;
  bool has_cl_ = false;
  std::string te_;
  std::string expect_;
  bool has_expect_ = false;
};

// Reads one request after the other from the bytes of one connection: the
// head through HeadParser, once it is whole; the body (a Content-Length, or
// the chunked framing with its trailer) by itself.
//
//   reader.Begin();
//   loop: n = reader.Put(buffered bytes); drop n bytes; act on reader.step():
//     kNeedMore: read more, then Put again;
//     kHead: the head passed the framing rules; send "100 Continue" when
//            expects_continue(), then Put again for the body;
//     kDone: Release() the request; Begin() for the next one;
//     kRefused: answer refusal() and close.
//
// What it waits on stays bounded: a head (and a chunked body's trailer with
// it) by the header limit, a chunk-size line by 4 KiB, the body by the body
// limit. Each byte is searched once, however the bytes are split.
class RequestReader {
 public:
  enum class Step { kNeedMore, kHead, kDone, kRefused };

  RequestReader(size_t max_header_bytes, size_t max_body_bytes);

  // A fresh parser for the next request.
  void Begin();
  // Drops the parser (and the request's buffers).
  void Reset() { parser_.reset(); }
  bool active() const { return parser_.has_value(); }

  // Parses from the front of `data` (everything read and not yet consumed)
  // and returns how many bytes it consumed. Needs Begin().
  size_t Put(std::string_view data);
  Step step() const { return step_; }

  // After kHead: the client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return expects_continue_; }
  // After kRefused.
  const Refusal& refusal() const { return refusal_; }
  // After kDone: the request; the reader needs Begin() again.
  ParsedRequest Release();

 private:
  enum class Body { kNone, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };
  enum class Line { kWhole, kPartial, kTooLong, kBad };

  size_t PutHead(std::string_view data);
  size_t PutChunked(std::string_view data);
  // The line at the front of `rest`, without its CRLF, when it is there
  // whole and at most `limit` bytes long.
  Line NextLine(std::string_view rest, size_t limit, std::string_view& line);
  void CheckHead();
  void Refuse(Refusal r);

  const size_t max_header_bytes_;
  const size_t max_body_bytes_;
  std::optional<HeadParser> parser_;
  Step step_ = Step::kNeedMore;
  bool head_seen_ = false;
  size_t head_bytes_ = 0;
  size_t scanned_ = 0;  // how far the head or line waited for has been searched for its end
  Body body_ = Body::kNone;
  std::uint64_t left_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
  size_t trailer_bytes_ = 0;
  bool expects_continue_ = false;
  Refusal refusal_;
};

// What the server makes of a whole request.
struct BuiltRequest {
  enum class Kind {
    kServe,        // `request` goes to the handler
    kOptionsStar,  // "OPTIONS *": answered 200 by the server itself
    kBad,          // answered 400 with `bad` as the body
  };
  Kind kind = Kind::kServe;
  Request request;
  std::string_view bad;
};
// The Request the handler gets, made in `out` (a fresh one): the target
// split into path and query (absolute-form reduced to its path), the path
// percent-decoded.
void BuildRequest(ParsedRequest&& msg, std::string remote_addr, bool tls, BuiltRequest& out);

}  // namespace kovrin::adapter::httpapi::detail
