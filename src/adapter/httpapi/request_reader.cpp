#include "adapter/httpapi/request_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>

#include "adapter/httpapi/framing.h"

namespace kovrin::adapter::httpapi::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kText = "text/plain; charset=utf-8";

bool EqualASCIIFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

Refusal BadRequest(std::string_view body) { return {400, kText, body}; }

// The next element of a comma-separated field value, without the blanks
// around it; empty elements are skipped, as the list syntax allows.
bool NextElement(std::string_view& list, std::string_view& element) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty()) {
      element = e;
      return true;
    }
  }
  return false;
}

}  // namespace

RequestParser::RequestParser(size_t max_header_bytes, size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  body_limit(static_cast<std::uint64_t>(max_body_bytes));
  // The head is checked before the body is read (and "100 Continue" sent).
  eager(false);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  msg_.method.assign(method.data(), method.size());
  msg_.target.assign(target.data(), target.size());
  msg_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  if (in_trailer_) {
    // Nothing reads trailer fields; they only have to fit, with the head, in
    // the header limit.
    trailer_bytes_ += name.size() + value.size() + 4;
    if (head_bytes_ + trailer_bytes_ > max_header_bytes_) ec = http::error::header_limit;
    return;
  }
  switch (f) {
    case http::field::host:
      ++host_fields_;
      break;
    case http::field::transfer_encoding:
      has_te_ = true;
      if (!te_.empty()) te_ += ',';
      te_.append(value.data(), value.size());
      break;
    case http::field::content_length:
      has_cl_ = true;
      break;
    case http::field::expect:
      if (!has_expect_) expect_.assign(value.data(), value.size());
      has_expect_ = true;
      break;
    default:
      break;
  }
  msg_.headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) { in_trailer_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) msg_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, max_body_bytes_)));
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  msg_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  msg_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

RequestReader::RequestReader(size_t max_header_bytes, size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

void RequestReader::Begin() {
  parser_.emplace(max_header_bytes_, max_body_bytes_);
  step_ = Step::kNeedMore;
  head_seen_ = false;
  head_bytes_ = 0;
  expects_continue_ = false;
  refusal_ = {};
}

size_t RequestReader::Put(std::string_view data) {
  if (!parser_ || step_ == Step::kDone || step_ == Step::kRefused) return 0;
  RequestParser& p = *parser_;
  if (p.is_done()) {
    step_ = Step::kDone;
    return 0;
  }
  if (data.empty()) {
    step_ = Step::kNeedMore;
    return 0;
  }
  boost::system::error_code ec;
  const size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  const size_t left = data.size() - n;
  if (ec == http::error::need_more) ec = {};
  if (!head_seen_) head_bytes_ += n;
  if (ec) {
    OnError(ec);
    return n;
  }
  if (!head_seen_) {
    if (!p.is_header_done()) {
      // The parser takes a head a few fields at a time: what it took and
      // what waits for the rest count together.
      if (head_bytes_ + left >= max_header_bytes_) {
        OnError(http::error::header_limit);
      } else {
        step_ = Step::kNeedMore;
      }
      return n;
    }
    head_seen_ = true;
    p.set_head_bytes(head_bytes_);
    p.message().keep_alive = p.keep_alive();
    p.eager(true);
    CheckHead();
    return n;
  }
  if (p.is_done()) {
    step_ = Step::kDone;
  } else if (left > max_header_bytes_) {
    // The parser waits for a whole chunk-size line or trailer section; one
    // longer than a head may be is not buffered on and on.
    OnError(http::error::header_limit);
  } else {
    step_ = Step::kNeedMore;
  }
  return n;
}

// The framing rules a head must pass before its body is read. A request
// whose body length the server and a proxy in front could read differently
// (request smuggling) is refused and the connection closed.
void RequestReader::CheckHead() {
  const RequestParser& p = *parser_;
  const int version = parser_->message().version;
  if (p.host_fields() > 1) return Refuse(BadRequest("400 Bad Request: too many Host headers"));
  if (version >= 11 && p.host_fields() == 0) {
    return Refuse(BadRequest("400 Bad Request: missing required Host header"));
  }
  if (p.has_transfer_encoding()) {
    // Only "chunked" alone frames a request body here. With another coding
    // last, the length cannot be known at all; with codings before it, the
    // body would reach the handler still encoded. An HTTP/1.0 message with
    // the field is read as faulty framing.
    std::string_view list = p.transfer_codings(), coding;
    size_t count = 0;
    bool chunked_last = false, chunked_before = false;
    while (NextElement(list, coding)) {
      if (chunked_last) chunked_before = true;
      chunked_last = EqualASCIIFold(coding, "chunked");
      ++count;
    }
    if (version < 11 || !chunked_last || chunked_before || p.has_content_length() || !p.chunked()) {
      return Refuse(BadRequest("400 Bad Request: invalid Transfer-Encoding"));
    }
    if (count > 1) return Refuse({501, kText, "501 Not Implemented: unsupported Transfer-Encoding"});
  }
  const std::string& expect = p.expect();
  if (!expect.empty()) {
    if (!EqualASCIIFold(expect, "100-continue")) return Refuse({417, kText, "417 Expectation Failed"});
    expects_continue_ = version >= 11 && !p.is_done();
  }
  step_ = Step::kHead;
}

void RequestReader::OnError(boost::system::error_code ec) {
  if (ec == http::error::body_limit) {
    return Refuse({413, "application/json", "{\"error\":\"request body too large\"}\n"});
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Refuse({431, kText, "431 Request Header Fields Too Large"});
  }
  Refuse(BadRequest("400 Bad Request"));
}

void RequestReader::Refuse(Refusal r) {
  refusal_ = r;
  step_ = Step::kRefused;
}

ParsedRequest RequestReader::Release() {
  ParsedRequest m = std::move(parser_->message());
  parser_.reset();
  return m;
}

BuiltRequest BuildRequest(ParsedRequest&& msg, std::string remote_addr, bool tls) {
  BuiltRequest out;
  auto bad = [&](std::string_view body) {
    out.kind = BuiltRequest::Kind::kBad;
    out.bad = body;
    return std::move(out);
  };
  Request& req = out.request;
  req.method = std::move(msg.method);
  req.target = std::move(msg.target);
  req.version = msg.version;
  if (req.target == "*") {
    if (req.method != "OPTIONS") return bad("400 Bad Request");
    out.kind = BuiltRequest::Kind::kOptionsStar;
    return out;
  }
  std::string_view target = req.target;
  if (!target.starts_with("/")) {
    // absolute-form: "http://host/path?query"
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return bad("400 Bad Request");
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto path = PercentDecode(req.raw_path);
  if (!path) return bad("400 Bad Request: invalid URL escape");
  req.path = std::move(*path);
  req.query = ParseQuery(req.raw_query);
  req.headers = std::move(msg.headers);
  req.host = req.headers.Get("Host");
  req.body = std::move(msg.body);
  req.remote_addr = std::move(remote_addr);
  req.tls = tls;
  return out;
}

}  // namespace kovrin::adapter::httpapi::detail

namespace kovrin::adapter::httpapi {

FramingResult FrameRequests(std::string_view bytes, const FramingOptions& options) {
  using detail::RequestReader;
  FramingResult out;
  RequestReader reader(options.max_header_bytes, options.max_body_bytes);
  std::string buffered;  // arrived and not yet taken by the parser
  size_t arrived = 0;  // of `bytes`
  size_t request_start = 0;  // where the current request began in `bytes`
  auto arrive = [&] {
    if (arrived == bytes.size()) return false;
    size_t n = bytes.size() - arrived;
    if (options.read_size > 0) n = std::min(n, options.read_size);
    buffered.append(bytes.substr(arrived, n));
    arrived += n;
    return true;
  };
  auto answer = [&](int status, std::string_view body) {
    FramingEvent e;
    e.kind = FramingEvent::Kind::kAnswer;
    e.status = status;
    e.body = std::string(body);
    out.events.push_back(std::move(e));
  };

  reader.Begin();
  for (;;) {
    size_t n = reader.Put(buffered);
    buffered.erase(0, n);
    switch (reader.step()) {
      case RequestReader::Step::kNeedMore:
        if (!arrive()) {
          out.pending = arrived - request_start;
          return out;
        }
        break;
      case RequestReader::Step::kHead:
        if (reader.expects_continue()) out.events.push_back({FramingEvent::Kind::kContinue, {}, 0, {}});
        break;
      case RequestReader::Step::kRefused:
        answer(reader.refusal().status, reader.refusal().body);
        out.closed = true;
        return out;
      case RequestReader::Step::kDone: {
        detail::ParsedRequest msg = reader.Release();
        const bool keep_alive = msg.keep_alive;
        detail::BuiltRequest built = detail::BuildRequest(std::move(msg), std::string(), false);
        switch (built.kind) {
          case detail::BuiltRequest::Kind::kServe: {
            FramingEvent e;
            e.kind = FramingEvent::Kind::kRequest;
            e.request = std::move(built.request);
            out.events.push_back(std::move(e));
            break;
          }
          case detail::BuiltRequest::Kind::kOptionsStar:
            answer(200, "");
            break;
          case detail::BuiltRequest::Kind::kBad:
            answer(400, built.bad);
            out.closed = true;
            return out;
        }
        if (!keep_alive) {
          out.closed = true;
          return out;
        }
        request_start = arrived - buffered.size();
        reader.Begin();
        break;
      }
    }
  }
}

}  // namespace kovrin::adapter::httpapi
