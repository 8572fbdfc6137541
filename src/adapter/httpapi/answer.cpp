#include "adapter/httpapi/answer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/http_text.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi::detail {
namespace {

// The text changes once a second; formatting it (gmtime_r takes a lock)
// once per answer would cost more than the rest of the head.
const std::string& HTTPDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

// False when `s` holds no byte below 0x0E (CR, LF and NUL among them):
// eight bytes at a time, as nearly every value has none.
bool MayHoldLineBreak(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (((w - kOnes * 0x0E) & ~w & kHighs) != 0) return true;  // some byte below 0x0E
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x0E) return true;
  }
  return false;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The head of an answer, written through a cursor into room made once for
// the longest it can be, so that each piece is a plain copy; then appended
// to the answer's bytes with the body in one go.
class Head {
 public:
  // Beyond the fields: the status line, Date, Content-Length, Connection and
  // the blank line.
  static constexpr size_t kFixedRoom = 256;

  explicit Head(size_t fields_room) {
    const size_t room = kFixedRoom + fields_room;
    if (room > sizeof stack_) heap_ = std::make_unique<char[]>(room);
    begin_ = p_ = heap_ ? heap_.get() : stack_;
  }
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Number(size_t n) { p_ = std::to_chars(p_, p_ + 20, n).ptr; }
  size_t size() const { return static_cast<size_t>(p_ - begin_); }
  char* at(size_t offset) { return begin_ + offset; }
  std::string_view text() const { return std::string_view(begin_, size()); }

  void StatusLine(int version, int status) {
    Put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    Number(static_cast<size_t>(status));
    Put(" ");
    std::string_view reason = base::HTTPStatusText(status);
    if (reason.empty()) {
      Put("status code ");
      Number(static_cast<size_t>(status));
    } else {
      Put(reason);
    }
    Put("\r\n");
  }
  void Field(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
  }
  // The head ends with the Connection line, if any, then the blank line.
  void End(Answer& a, size_t content_length, bool with_length) {
    if (with_length) {
      Put("Content-Length: ");
      Number(content_length);
      Put("\r\n");
    }
    a.conn_at = a.bytes.size() + size();
    if (a.version == 11 && a.close) Put("Connection: close\r\n");
    if (a.version == 10 && !a.close) Put("Connection: keep-alive\r\n");
    a.head_end = a.bytes.size() + size();
    Put("\r\n");
  }
  // Appends the head and `body` to the answer's bytes.
  void Finish(Answer& a, std::string_view body) {
    a.bytes.reserve(a.bytes.size() + size() + body.size());
    a.bytes.append(begin_, size());
    a.bytes.append(body);
  }

 private:
  char stack_[1024];
  std::unique_ptr<char[]> heap_;
  char* begin_;
  char* p_;
};

}  // namespace

void SerializeResponse(const Response& res, bool head_request, bool close, Answer& a) {
  int status = res.status == 0 ? 200 : res.status;
  if (status < 100 || status > 999) status = 500;
  a.close = close;
  const bool body = BodyAllowed(status);
  size_t fields_room = 0;
  for (const auto& [name, value] : res.headers) fields_room += name.size() + value.size() + 4;
  Head o(fields_room);
  o.StatusLine(a.version, status);
  bool has_date = false;
  for (const auto& [name, value] : res.headers) {
    if (!base::IsHTTPToken(name)) continue;
    // The fields the server frames itself, told apart by length first.
    switch (name.size()) {
      case 14:
        if (base::EqualFoldASCII(name, "Content-Length")) continue;
        break;
      case 17:
        if (base::EqualFoldASCII(name, "Transfer-Encoding")) continue;
        break;
      case 10:
        if (base::EqualFoldASCII(name, "Connection")) {
          if (base::EqualFoldASCII(value, "close")) a.close = true;
          continue;
        }
        break;
      case 4:
        if (base::EqualFoldASCII(name, "Date")) has_date = true;
        break;
      default:
        break;
    }
    o.Put(name);
    o.Put(": ");
    const size_t at = o.size();
    o.Put(value);
    // Header values from handlers may carry outside input: a line break
    // would let it add header lines of its own, so CR, LF and NUL become
    // blanks.
    if (MayHoldLineBreak(value)) {
      for (char* c = o.at(at); c != o.at(o.size()); ++c) {
        if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
      }
    }
    o.Put("\r\n");
  }
  if (!has_date) o.Field("Date", HTTPDate());
  o.End(a, res.body.size(), body);
  o.Finish(a, body && !head_request ? std::string_view(res.body) : std::string_view());
}

void SerializeOwnAnswer(Answer& a, int status, std::string_view content_type, std::string_view body) {
  a.version = 11;
  a.close = true;
  a.bytes.clear();
  Head o(content_type.size() + 16);
  o.StatusLine(11, status);
  o.Field("Content-Type", content_type);
  o.Field("Date", HTTPDate());
  o.End(a, body.size(), true);
  o.Finish(a, body);
}

std::string_view ContinueAnswer() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

void MarkClosing(Answer& a) {
  if (a.close) return;
  a.close = true;
  std::string_view line = a.version == 11 ? "Connection: close\r\n" : "";
  a.bytes.replace(a.conn_at, a.head_end - a.conn_at, line);
}

}  // namespace kovrin::adapter::httpapi::detail
