#include "adapter/httpapi/answer.h"

#include <charconv>
#include <ctime>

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

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void AppendNumber(std::string& o, size_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  o.append(digits, r.ptr);
}

void AppendStatusLine(std::string& o, int version, int status) {
  o += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(o, static_cast<size_t>(status));
  o += ' ';
  std::string_view reason = base::HTTPStatusText(status);
  if (reason.empty()) {
    o += "status code ";
    AppendNumber(o, static_cast<size_t>(status));
  } else {
    o += reason;
  }
  o += "\r\n";
}

void AppendField(std::string& o, std::string_view name, std::string_view value) {
  o += name;
  o += ": ";
  o += value;
  o += "\r\n";
}

// The head ends with the Connection line, if any, then the blank line.
void EndHead(Answer& a, size_t content_length, bool with_length) {
  std::string& o = a.bytes;
  if (with_length) {
    o += "Content-Length: ";
    AppendNumber(o, content_length);
    o += "\r\n";
  }
  a.conn_at = o.size();
  if (a.version == 11 && a.close) o += "Connection: close\r\n";
  if (a.version == 10 && !a.close) o += "Connection: keep-alive\r\n";
  a.head_end = o.size();
  o += "\r\n";
}

}  // namespace

void SerializeResponse(const Response& res, bool head_request, bool close, Answer& a) {
  int status = res.status == 0 ? 200 : res.status;
  if (status < 100 || status > 999) status = 500;
  a.close = close;
  const bool body = BodyAllowed(status);
  size_t size = 160 + (body && !head_request ? res.body.size() : 0);
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  std::string& o = a.bytes;
  o.reserve(size);
  AppendStatusLine(o, a.version, status);
  bool has_date = false;
  for (const auto& [name, value] : res.headers) {
    if (!base::IsHTTPToken(name)) continue;
    if (base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Transfer-Encoding")) continue;
    if (base::EqualFoldASCII(name, "Connection")) {
      if (base::EqualFoldASCII(value, "close")) a.close = true;
      continue;
    }
    if (base::EqualFoldASCII(name, "Date")) has_date = true;
    o += name;
    o += ": ";
    size_t at = o.size();
    o += value;
    // Header values from handlers may carry outside input: a line break
    // would let it add header lines of its own, so CR, LF and NUL become
    // blanks.
    for (size_t i = at; i < o.size(); ++i) {
      if (o[i] == '\r' || o[i] == '\n' || o[i] == '\0') o[i] = ' ';
    }
    o += "\r\n";
  }
  if (!has_date) AppendField(o, "Date", HTTPDate());
  EndHead(a, res.body.size(), body);
  if (body && !head_request) o += res.body;
}

void SerializeOwnAnswer(Answer& a, int status, std::string_view content_type, std::string_view body) {
  a.version = 11;
  a.close = true;
  std::string& o = a.bytes;
  o.clear();
  o.reserve(160 + content_type.size() + body.size());
  AppendStatusLine(o, 11, status);
  AppendField(o, "Content-Type", content_type);
  AppendField(o, "Date", HTTPDate());
  EndHead(a, body.size(), true);
  o += body;
}

std::string_view ContinueAnswer() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

void MarkClosing(Answer& a) {
  if (a.close) return;
  a.close = true;
  std::string_view line = a.version == 11 ? "Connection: close\r\n" : "";
  a.bytes.replace(a.conn_at, a.head_end - a.conn_at, line);
}

}  // namespace kovrin::adapter::httpapi::detail
