/*
 * Wraps request handlers with access logging and exception recovery, and builds the JSON answers
 * and time checks they share. A request passes through the logging wrapper, which gives it a trace
 * id, a context logger and a verdict mark, then through recovery into the handler. On the way back
 * the log record is written at once, or handed to the deferred answer or WebSocket session that
 * finishes later. The mark is shared state: request code sets it, and the record reads it when it
 * writes.
 */
#include "adapter/httpapi/common.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "adapter/httpapi/websocket.h"
#include "base/bytes.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

// Status is tested before the path, so a poll is quiet only while it succeeds: "/v1/health" with
// 200 gives debug, with 503 error.
logging::Level RequestLevel(std::string_view path, int status) {
  if (status >= 500) return logging::Level::kError;
  if (status >= 400) return logging::Level::kWarn;
  if (path == "/v1/health" || path == "/v1/heartbeat" || path == "/v1/changes" || path == "/v1/web/changes") {
    return logging::Level::kDebug;
  }
  return logging::Level::kInfo;
}

// One access-log line, written once: at once for a plain answer, when a
// deferred answer goes out or is given up, or when the last copy of a
// WebSocket session goes (the session has ended, or the handshake failed and
// the session never ran). What it prints of the request is taken before the
// handler runs, which may change the request.
class AccessRecord {
 public:
  AccessRecord(const logging::Logger& logger, const Request& req, base::Time start, const base::Clock& clock)
      : logger_(logger),
        method_(req.method),
        path_(req.path),
        remote_(req.remote_addr),
        client_(ClientOf(req)),
        mark_(req.sig_mark),
        start_(start),
        clock_(clock) {}
  AccessRecord(AccessRecord&&) = default;

  void Write(int status, size_t bytes) const {
    const logging::Level level = RequestLevel(path_, status);
    // Tested first, so a disabled level costs neither a clock reading nor the fields.
    if (!logger_.Enabled(level)) return;
    const int64_t dur_ms = clock_.Now().Sub(start_).Milliseconds();
    logger_.LogFields(level, "http_request", [&](logging::FieldWriter& w) {
      w.Text("method", method_);
      w.Text("path", path_);
      w.Int("status", status);
      w.Int("dur_ms", dur_ms);
      w.Uint("bytes", bytes);
      w.Text("remote", remote_);
      w.Text("client", client_);
      // Read at write time through the shared pointer, as the verdict is set after this record was
      // built.
      if (mark_ && !mark_->v.empty()) w.Text("sig", mark_->v);
    });
  }

 private:
  static const std::string& ClientOf(const Request& req) {
    const std::string& client = req.Header("X-ZOR-Client");
    return client.empty() ? req.Header("User-Agent") : client;
  }

  logging::Logger logger_;
  std::string method_, path_, remote_, client_;
  std::shared_ptr<SigMark> mark_;
  base::Time start_;
  const base::Clock& clock_;
};

// Ties the log line to a lifetime: the destructor writes it. Copying is deleted because each copy
// would write a line of its own.
class UpgradeRecord {
 public:
  explicit UpgradeRecord(AccessRecord r) : record_(std::move(r)) {}
  UpgradeRecord(const UpgradeRecord&) = delete;
  UpgradeRecord& operator=(const UpgradeRecord&) = delete;
  ~UpgradeRecord() { record_.Write(101, 0); }

 private:
  AccessRecord record_;
};

}  // namespace

namespace {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // A null result means the symbol list could not be allocated; the trace is then empty and the
  // panic is still logged.
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += "\n";
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

}  // namespace

std::string JSONObject::EncodeTopLevel() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, m] : members_) {
    if (!first) out += ",";
    first = false;
    out += json::QuoteString(key);
    out += ":";
    out += m.unfilled_list ? std::string("[]") : m.json;
  }
  out += "}";
  return out;
}

// Members were encoded by Set, so their text goes in raw; quoting it again would turn values into
// strings.
void WriteJSON(json::Writer& w, const JSONObject& o) {
  w.BeginObject();
  for (const auto& [key, m] : o.members_) {
    w.Key(key);
    w.Raw(m.json);
  }
  w.EndObject();
}

Response WriteJSONText(int status, std::string document) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(document);
  r.body.push_back('\n');
  return r;
}

Response ErrorJSON(int status, std::string_view message, std::string_view code) {
  JSONObject o;
  if (!code.empty()) o.Set("code", code);
  o.Set("error", message);
  return WriteJSON(status, o);
}

Handler RequestLog(logging::Logger logger, Handler next, const base::Clock& clock) {
  return [logger = std::move(logger), next = std::move(next), &clock](Request& req) -> Response {
    std::string trace_id = logging::NewTraceID();
    req.ctx = logging::WithRequest(req.ctx, logger, trace_id);
    // Must come before the record, which copies this pointer; a mark made later would take
    // verdicts the record never sees.
    req.sig_mark = std::make_shared<SigMark>();
    AccessRecord record(*req.ctx.logger(), req, clock.Now(), clock);

    Response res = next(req);
    if (res.deferred) {
      // Logged when the answer goes out, or when the request is given up
      // (nothing was written: status 200, no bytes).
      auto shared = std::make_shared<const AccessRecord>(std::move(record));
      // The record can be moved but not copied, so the callback holds it through a shared pointer
      // and stays copyable.
      res.deferred->OnFinish([shared, trace_id = std::move(trace_id)](Response& answer, bool answered) {
        if (!answered) return shared->Write(200, 0);
        if (!answer.headers.Has("X-Trace-ID")) answer.headers.Set("X-Trace-ID", trace_id);
        shared->Write(answer.status == 0 ? 200 : answer.status, answer.body.size());
      });
      return res;
    }
    if (!res.headers.Has("X-Trace-ID")) res.headers.Add("X-Trace-ID", std::move(trace_id));
    if (res.upgrade && res.upgrade->session) {
      auto guard = std::make_shared<UpgradeRecord>(std::move(record));
      // The old session is moved into the new lambda before the assignment replaces it. Copies of
      // the lambda share one guard, hence one line.
      res.upgrade->session = [inner = std::move(res.upgrade->session), guard](WebSocketConn& conn) { inner(conn); };
      return res;
    }
    record.Write(res.status == 0 ? 200 : res.status, res.body.size());
    return res;
  };
}

// Has to sit inside RequestLog: the exception becomes a 500 answer there, which is then logged and
// given its trace id. Outside, a throw would skip the access record. Only the call of `next` is
// covered, not a session that runs after it returns.
Handler Recover(Handler next) {
  return [next = std::move(next)](Request& req) -> Response {
    std::string what;
    try {
      return next(req);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    logging::Ctx(req.ctx).Error("panic", {{"panic", what}, {"method", req.method}, {"path", req.path},
                                          {"stack", StackTrace()}});
    return ErrorJSON(500, "internal server error");
  };
}

void MarkSig(Request& req, std::string_view verdict) {
  if (req.sig_mark) req.sig_mark->v = std::string(verdict);
}

// Nanoseconds of `now` count. With `now` at 1000.5 s and a skew of 30 s, 1030 passes (29.5 s away)
// but 970 fails (30.5 s).
bool WithinSkew(int64_t unix_seconds, base::Duration skew, base::Time now) {
  int64_t diff_sec = 0, diff_ns = 0;
  // Each step is checked for overflow, since the given time may be any 64-bit number. INT64_MIN is
  // refused too because negating it below would overflow.
  if (__builtin_sub_overflow(now.Unix(), unix_seconds, &diff_sec) ||
      __builtin_mul_overflow(diff_sec, int64_t{1000000000}, &diff_ns) ||
      __builtin_add_overflow(diff_ns, int64_t{now.Nanosecond()}, &diff_ns) || diff_ns == INT64_MIN) {
    return false;  // no Duration spans it
  }
  if (diff_ns < 0) diff_ns = -diff_ns;
  return diff_ns <= skew.Nanoseconds();
}

bool FreshUnix(std::string_view text, base::Duration skew, base::Time now) {
  auto v = base::ParseInt64(text);
  if (!v) return false;
  return WithinSkew(*v, skew, now);
}

}  // namespace kovrin::adapter::httpapi
