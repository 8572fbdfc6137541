#include "adapter/httpapi/request_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>

#include "adapter/httpapi/framing.h"
#include "base/http_text.h"
#include "base/strings.h"
#include "base/url.h"

namespace kovrin::adapter::httpapi::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kText = "text/plain; charset=utf-8";
// The longest chunk-size line (size and extensions); clients send a few bytes.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kBodyReserve = 64 * 1024;

Refusal BadRequest(std::string_view body) { return {400, kText, body}; }
const Refusal kBadRequest = BadRequest("400 Bad Request");
const Refusal kTooLarge = {413, "application/json", "{\"error\":\"request body too large\"}\n"};
const Refusal kHeaderTooLarge = {431, kText, "431 Request Header Fields Too Large"};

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ),
// checked strictly: a proxy and this server must not find different ends of
// a chunk in a line one of them reads leniently.
bool ValidChunkExtensions(std::string_view s) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < s.size() && base::IsHTTPTokenChar(s[i])) ++i;
    return i > start;
  };
  while (i < s.size()) {
    blanks();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    blanks();
    if (!token()) return false;
    const size_t after_name = i;
    blanks();
    if (i == s.size() || s[i] != '=') {
      i = after_name;  // blanks that follow belong before the next ";"
      continue;
    }
    ++i;
    blanks();
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        if (c == '\\') {
          if (++i == s.size()) return false;
          const auto e = static_cast<unsigned char>(s[i]);
          if (e != '\t' && (e < 0x20 || e == 0x7f)) return false;
        } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
          return false;
        }
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

// A trailer field line: a token, ":", and a value without control
// characters (no obs-fold, no blank before the colon).
bool ValidFieldLine(std::string_view line, std::string_view& name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  for (char c : name) {
    if (!base::IsHTTPTokenChar(c)) return false;
  }
  for (char ch : line.substr(colon + 1)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

}  // namespace

HeadParser::HeadParser(size_t max_header_bytes) {
  header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body is read by RequestReader; the head is checked before it is
  // (and "100 Continue" sent).
  skip(true);
  eager(false);
}

void HeadParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  msg_.method.assign(method.data(), method.size());
  msg_.target.assign(target.data(), target.size());
  msg_.version = version;
}

void HeadParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void HeadParser::on_field_impl(http::field f, string_view name, string_view value, error_code&) {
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

RequestReader::RequestReader(size_t max_header_bytes, size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

void RequestReader::Begin() {
  parser_.emplace(max_header_bytes_);
  step_ = Step::kNeedMore;
  head_seen_ = false;
  head_bytes_ = 0;
  scanned_ = 0;
  body_ = Body::kNone;
  left_ = 0;
  trailer_bytes_ = 0;
  expects_continue_ = false;
  refusal_ = {};
}

size_t RequestReader::Put(std::string_view data) {
  if (!parser_ || step_ == Step::kDone || step_ == Step::kRefused) return 0;
  if (!head_seen_) return PutHead(data);
  std::string& body = parser_->message().body;
  switch (body_) {
    case Body::kNone:
      step_ = Step::kDone;
      return 0;
    case Body::kLength: {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left_, data.size()));
      body.append(data.data(), n);
      left_ -= n;
      step_ = left_ == 0 ? Step::kDone : Step::kNeedMore;
      return n;
    }
    default:
      return PutChunked(data);
  }
}

size_t RequestReader::PutHead(std::string_view data) {
  // The parser gets a head only once it is whole. Fed a piece, it would
  // judge that piece at once and the rest only when the head is complete,
  // so where the bytes happen to be split would change the outcome (and
  // what it took early would escape the header limit).
  const size_t end = data.find("\r\n\r\n", scanned_);
  if (end != std::string_view::npos && end + 4 > max_header_bytes_) {
    Refuse(kHeaderTooLarge);
    return 0;
  }
  if (end == std::string_view::npos) {
    if (data.size() >= max_header_bytes_) {
      Refuse(kHeaderTooLarge);
    } else {
      scanned_ = data.size() < 3 ? 0 : data.size() - 3;
      step_ = Step::kNeedMore;
    }
    return 0;
  }
  HeadParser& p = *parser_;
  boost::system::error_code ec;
  const size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == http::error::header_limit) {
    Refuse(kHeaderTooLarge);
    return n;
  }
  if (ec || !p.is_header_done()) {  // malformed, or a whole head the parser still wants more of
    Refuse(kBadRequest);
    return n;
  }
  head_seen_ = true;
  head_bytes_ = n;
  scanned_ = 0;
  p.message().keep_alive = p.keep_alive();
  CheckHead();
  return n;
}

// The framing rules a head must pass before its body is read. A request
// whose body length the server and a proxy in front could read differently
// (request smuggling) is refused and the connection closed.
void RequestReader::CheckHead() {
  const HeadParser& p = *parser_;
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
      chunked_last = base::EqualFoldASCII(coding, "chunked");
      ++count;
    }
    if (version < 11 || !chunked_last || chunked_before || p.has_content_length() || !p.chunked()) {
      return Refuse(BadRequest("400 Bad Request: invalid Transfer-Encoding"));
    }
    if (count > 1) return Refuse({501, kText, "501 Not Implemented: unsupported Transfer-Encoding"});
    body_ = Body::kChunkSize;
  } else if (auto length = p.content_length(); length && *length > 0) {
    if (*length > max_body_bytes_) return Refuse(kTooLarge);
    body_ = Body::kLength;
    left_ = *length;
    // Grown as the bytes come: a length a client only claims reserves no
    // memory for it.
    parser_->message().body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReserve)));
  }
  const std::string& expect = p.expect();
  if (!expect.empty()) {
    if (!base::EqualFoldASCII(expect, "100-continue")) return Refuse({417, kText, "417 Expectation Failed"});
    expects_continue_ = version >= 11 && body_ != Body::kNone;
  }
  step_ = Step::kHead;
}

RequestReader::Line RequestReader::NextLine(std::string_view rest, size_t limit, std::string_view& line) {
  const size_t lf = rest.find('\n', scanned_);
  if (lf == std::string_view::npos) {
    if (rest.size() > limit + 1) return Line::kTooLong;  // not even room for its CRLF
    scanned_ = rest.size();
    return Line::kPartial;
  }
  // The length is judged first, as it was while the line was incomplete.
  if (lf > limit + 1) return Line::kTooLong;
  if (lf == 0 || rest[lf - 1] != '\r') return Line::kBad;  // a bare LF ends no line here
  line = rest.substr(0, lf - 1);
  if (line.find('\r') != std::string_view::npos) return Line::kBad;
  scanned_ = 0;
  return Line::kWhole;
}

// chunked-body = *chunk last-chunk trailer-section CRLF, read as far as
// `data` goes.
size_t RequestReader::PutChunked(std::string_view data) {
  std::string& body = parser_->message().body;
  size_t at = 0;
  for (;;) {
    const std::string_view rest = data.substr(at);
    std::string_view line;
    switch (body_) {
      case Body::kChunkSize: {
        switch (NextLine(rest, kMaxChunkLine, line)) {
          case Line::kPartial:
            step_ = Step::kNeedMore;
            return at;
          case Line::kTooLong:
          case Line::kBad:
            Refuse(kBadRequest);
            return at;
          case Line::kWhole:
            break;
        }
        std::uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
          const int h = HexValue(line[digits]);
          if (h < 0) break;
          if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            Refuse(kBadRequest);
            return at;
          }
          size = size * 16 + static_cast<std::uint64_t>(h);
        }
        if (digits == 0 || !ValidChunkExtensions(line.substr(digits))) {
          Refuse(kBadRequest);
          return at;
        }
        at += line.size() + 2;
        if (size == 0) {
          body_ = Body::kTrailer;
        } else {
          if (size > max_body_bytes_ - body.size()) {
            Refuse(kTooLarge);
            return at;
          }
          left_ = size;
          body_ = Body::kChunkData;
        }
        break;
      }
      case Body::kChunkData: {
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left_, rest.size()));
        if (n == 0) {
          step_ = Step::kNeedMore;
          return at;
        }
        body.append(rest.data(), n);
        left_ -= n;
        at += n;
        if (left_ == 0) body_ = Body::kChunkEnd;
        break;
      }
      case Body::kChunkEnd:
        if (rest.size() < 2) {
          if (!rest.empty() && rest[0] != '\r') {
            Refuse(kBadRequest);
            return at;
          }
          step_ = Step::kNeedMore;
          return at;
        }
        if (rest[0] != '\r' || rest[1] != '\n') {
          Refuse(kBadRequest);
          return at;
        }
        at += 2;
        body_ = Body::kChunkSize;
        break;
      case Body::kTrailer: {
        // Nothing reads trailer fields; they are dropped, and only have to
        // fit with the head in the header limit.
        const size_t used = head_bytes_ + trailer_bytes_;
        const size_t allowed = used < max_header_bytes_ ? max_header_bytes_ - used : 0;
        switch (NextLine(rest, allowed, line)) {
          case Line::kPartial:
            step_ = Step::kNeedMore;
            return at;
          case Line::kTooLong:
            Refuse(kHeaderTooLarge);
            return at;
          case Line::kBad:
            Refuse(kBadRequest);
            return at;
          case Line::kWhole:
            break;
        }
        at += line.size() + 2;
        if (line.empty()) {
          step_ = Step::kDone;
          return at;
        }
        std::string_view name;
        if (!ValidFieldLine(line, name) || base::EqualFoldASCII(name, "Content-Length") ||
            base::EqualFoldASCII(name, "Transfer-Encoding") || base::EqualFoldASCII(name, "Trailer")) {
          Refuse(kBadRequest);
          return at;
        }
        trailer_bytes_ += line.size() + 2;
        if (head_bytes_ + trailer_bytes_ > max_header_bytes_) {
          Refuse(kHeaderTooLarge);
          return at;
        }
        break;
      }
      case Body::kNone:
      case Body::kLength:
        step_ = Step::kDone;
        return at;
    }
  }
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

void BuildRequest(ParsedRequest&& msg, std::string remote_addr, bool tls, BuiltRequest& out) {
  auto bad = [&](std::string_view body) {
    out.kind = BuiltRequest::Kind::kBad;
    out.bad = body;
  };
  out.kind = BuiltRequest::Kind::kServe;
  Request& req = out.request;
  req.method = std::move(msg.method);
  req.target = std::move(msg.target);
  req.version = msg.version;
  if (req.target == "*") {
    if (req.method != "OPTIONS") return bad("400 Bad Request");
    out.kind = BuiltRequest::Kind::kOptionsStar;
    return;
  }
  std::string_view target = req.target;
  std::string origin_form;
  if (!target.starts_with("/")) {
    // absolute-form: "http://host/path?query"; the path may be empty
    // ("http://host?query").
    const auto authority = base::SplitURLAuthority(target);
    if (!authority) return bad("400 Bad Request");
    target.remove_prefix(authority->Scheme.size() + 3 + authority->Authority.size());
    if (!target.starts_with("/")) {
      origin_form = base::StrCat("/", target);
      target = origin_form;
    }
  }
  size_t q = target.find('?');
  req.raw_path.assign(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query.assign(target.substr(q + 1));
  if (req.raw_path.find('%') == std::string::npos) {
    req.path = req.raw_path;
  } else {
    auto path = PercentDecode(req.raw_path);
    if (!path) return bad("400 Bad Request: invalid URL escape");
    req.path = std::move(*path);
  }
  if (!req.raw_query.empty()) req.query = ParseQuery(req.raw_query);
  req.headers = std::move(msg.headers);
  req.host = req.headers.Get("Host");
  req.body = std::move(msg.body);
  req.remote_addr = std::move(remote_addr);
  req.tls = tls;
}

}  // namespace kovrin::adapter::httpapi::detail

namespace kovrin::adapter::httpapi {

FramingResult FrameRequests(std::string_view bytes, const FramingOptions& options) {
  using detail::RequestReader;
  FramingResult out;
  RequestReader reader(options.max_header_bytes, options.max_body_bytes);
  std::string buffered;      // arrived and not yet taken by the parser
  size_t arrived = 0;        // of `bytes`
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
        detail::BuiltRequest built;
        detail::BuildRequest(std::move(msg), std::string(), false, built);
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
