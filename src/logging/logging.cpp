#include "logging/logging.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "base/bytes.h"
#include "base/rw_mutex.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "json/writer.h"

namespace kovrin::logging {
namespace {

// Lines are written without waiting for each other: every request writes an
// access-log line, and a lock held across the write(2) put the I/O threads in
// a line behind it. A write of at most PIPE_BUF bytes reaches a pipe whole,
// and files, terminals and sockets take one write(2) whole as well, so short
// lines need no lock between them (they share `mu_`, whose readers count in
// per-thread slots, so that threads writing at once do not pass one lock
// word between their cores). A longer line (a stack trace) may be split on a
// pipe, so it holds `mu_` alone while it is written.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    if (line.size() <= PIPE_BUF) {
      std::shared_lock lock(mu_);
      WriteAll(line);
    } else {
      std::unique_lock lock(mu_);
      WriteAll(line);
    }
  }

 private:
  void WriteAll(std::string_view line) const {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  base::RWMutex mu_;  // keeps long lines whole between threads
  int fd_;
};

// Text values are quoted when they would not read back as one token.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s.substr(i));
    if ((r.cp == base::kRuneError && r.len == 1) || base::IsUnicodeSpace(r.cp)) return true;
    i += r.len;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

// RFC 3339 with exactly three fraction digits, as text records show time.
std::string MillisTime(base::Time t) {
  std::string s = t.Truncate(base::Duration::Seconds(1)).RFC3339();
  const int ms = t.Nanosecond() / 1000000;
  const char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 0};
  // Insert the fraction before the zone ("Z" or "+hh:mm").
  const size_t zone = s.back() == 'Z' ? s.size() - 1 : s.size() - 6;
  s.insert(zone, frac);
  return s;
}

std::mutex g_default_mu;
Logger* g_default = nullptr;  // guarded by g_default_mu; never freed

// The storage a line is formatted in. Each thread formats into a buffer of
// its own that it keeps, so that a line costs no allocation; a line
// formatted while the thread's buffer is taken (a sink that logs), or after
// the thread has begun to end, gets a buffer of its own.
class LineBuffer {
 public:
  LineBuffer() {
    if (t_busy) {
      buf_ = &own_;
      return;
    }
    if (t_buf == nullptr) {
      t_buf = new std::string();
      t_release.armed = true;  // frees it when the thread ends
    }
    t_busy = true;
    buf_ = t_buf;
  }
  ~LineBuffer() {
    if (buf_ == &own_) return;
    // A stack trace leaves no large buffer behind for good.
    if (buf_->size() > kKeptBytes) std::string().swap(*buf_);
    t_busy = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Storage only: its size is the room, not the line.
  std::string& storage() { return *buf_; }

 private:
  static constexpr size_t kKeptBytes = 4096;
  struct Release {
    bool armed = false;
    ~Release() {
      delete t_buf;
      t_buf = nullptr;
      t_busy = true;  // lines logged from here on bring their own buffer
    }
  };
  // Plain values, so that they stay usable while the thread's other
  // thread-local objects are destroyed.
  static thread_local std::string* t_buf;
  static thread_local bool t_busy;
  static thread_local Release t_release;

  std::string* buf_;
  std::string own_;
};

thread_local std::string* LineBuffer::t_buf = nullptr;
thread_local bool LineBuffer::t_busy = false;
thread_local LineBuffer::Release LineBuffer::t_release;

// The bytes that a JSON string holds as they are, never escaped: ASCII from
// the blank on but for the quote, the backslash and the three that the JSON
// writer escapes for HTML ("<", ">", "&").
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
constexpr size_t kShortText = 32;

// Writes a JSON line into a buffer through a cursor, making room before each
// piece, so that each piece is a plain copy (a line is some sixty of them).
class JSONLine {
 public:
  explicit JSONLine(std::string& storage) : buf_(storage) {
    if (buf_.size() < kFirstRoom) buf_.resize(kFirstRoom);
    p_ = buf_.data();
    end_ = p_ + buf_.size();
  }

  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Put(std::string_view s) {
    Room(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Quoted(std::string_view s) {
    Room(json::QuotedRoom(s.size()));
    // Keys and most values are short and need no escape: copied here at
    // once, the rest through the JSON writer's quoting.
    if (s.size() <= kShortText) {
      size_t i = 0;
      while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
      if (i == s.size()) {
        *p_++ = '"';
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
        *p_++ = '"';
        return;
      }
    }
    p_ = json::QuoteInto(p_, s);
  }
  // `,"key":`, the key copied whole from its padding.
  void Key(const FieldKey& key) {
    Room(FieldKey::kMaxBytes + 4);
    *p_++ = ',';
    *p_++ = '"';
    std::memcpy(p_, key.padded(), FieldKey::kMaxBytes);
    p_ += key.text().size();
    *p_++ = '"';
    *p_++ = ':';
  }
  template <class I>
  void Number(I v) {
    Room(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  void Time(const base::Time& t) {
    Room(base::Time::kMaxTextBytes + 2);
    *p_++ = '"';
    p_ = t.FormatRFC3339Nano(p_);
    *p_++ = '"';
  }
  void Attr(const logging::Attr& a) {
    const Value& v = a.value;
    Put(',');
    Quoted(a.key);
    Put(':');
    switch (v.kind()) {
      case Value::Kind::kString: return Quoted(v.str());
      case Value::Kind::kInt:
      case Value::Kind::kDuration: return Number(v.int_value());
      case Value::Kind::kUint: return Number(v.uint_value());
      case Value::Kind::kFloat: return Put(json::FormatNumber(v.float_value()));
      case Value::Kind::kBool: return Put(v.int_value() != 0 ? "true" : "false");
      case Value::Kind::kTime: return Time(v.time_value());
      case Value::Kind::kStrings: {
        Put('[');
        bool first = true;
        for (const std::string& e : v.list_value()) {
          if (!first) Put(',');
          first = false;
          Quoted(e);
        }
        Put(']');
        return;
      }
    }
  }

  std::string_view Text() const { return std::string_view(buf_.data(), static_cast<size_t>(p_ - buf_.data())); }

 private:
  static constexpr size_t kFirstRoom = 512;

  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  void Grow(size_t n) {
    const auto at = static_cast<size_t>(p_ - buf_.data());
    buf_.resize(std::max(2 * buf_.size(), at + n));
    p_ = buf_.data() + at;
    end_ = buf_.data() + buf_.size();
  }

  std::string& buf_;
  char* p_;
  char* end_;
};

void AppendTextAttr(std::string& out, const Attr& a) {
  const Value& v = a.value;
  out.push_back(' ');
  AppendTextString(out, a.key);
  out.push_back('=');
  switch (v.kind()) {
    case Value::Kind::kString: AppendTextString(out, v.str()); break;
    case Value::Kind::kInt: out += std::to_string(v.int_value()); break;
    case Value::Kind::kUint: out += std::to_string(v.uint_value()); break;
    case Value::Kind::kFloat: out += json::FormatNumber(v.float_value()); break;
    case Value::Kind::kBool: out += v.int_value() != 0 ? "true" : "false"; break;
    case Value::Kind::kDuration: out += base::Duration::Nanoseconds(v.int_value()).String(); break;
    case Value::Kind::kTime: out += MillisTime(v.time_value()); break;
    case Value::Kind::kStrings: {
      std::string joined = "[";
      for (size_t i = 0; i < v.list_value().size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += v.list_value()[i];
      }
      joined.push_back(']');
      AppendTextString(out, joined);
      break;
    }
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

struct Logger::Handler {
  Level level;
  Format format;
  std::shared_ptr<Sink> sink;
  // The attributes added to every record, before the call's own, as the
  // format writes them (each with the separator before it): formatted once
  // when the logger is made, not for every line.
  std::string bound;
  // A request's logger (WithRequest): its trace id, added after `bound`,
  // in the block that holds this handler. A copy of the handler (With)
  // binds it like any other attribute instead, as the copy lives apart.
  const std::string* trace_id = nullptr;

  // A copy that can live apart from this one.
  Handler Detached() const {
    Handler h{level, format, sink, bound, nullptr};
    if (trace_id != nullptr) h.BindText("trace_id", *trace_id);
    return h;
  }

  void Bind(const Attr& a) {
    if (format == Format::kJSON) {
      LineBuffer buffer;
      JSONLine w(buffer.storage());
      w.Attr(a);
      bound += w.Text();
    } else {
      AppendTextAttr(bound, a);
    }
  }
  // Bind of a text attribute, without making an Attr of it.
  void BindText(std::string_view key, std::string_view value) {
    if (format == Format::kJSON) {
      LineBuffer buffer;
      JSONLine w(buffer.storage());
      w.Put(',');
      w.Quoted(key);
      w.Put(':');
      w.Quoted(value);
      bound += w.Text();
    } else {
      bound.push_back(' ');
      AppendTextString(bound, key);
      bound.push_back('=');
      AppendTextString(bound, value);
    }
  }

  // A record with the attributes that `add` writes: add(JSONLine&) or
  // add(std::string&) (the text line).
  template <class Add>
  void Emit(Level l, std::string_view msg, const Add& add) const {
    const base::Time now = base::Time::Now();
    if (format == Format::kJSON) {
      LineBuffer buffer;
      JSONLine w(buffer.storage());
      w.Put("{\"time\":");
      w.Time(now);
      w.Put(",\"level\":\"");
      w.Put(LevelName(l));
      w.Put("\",\"msg\":");
      w.Quoted(msg);
      w.Put(bound);
      if (trace_id != nullptr) {
        w.Put(",\"trace_id\":");
        w.Quoted(*trace_id);
      }
      add(w);
      w.Put("}\n");
      sink->Write(w.Text());
      return;
    }
    std::string line = "time=" + MillisTime(now);
    line += " level=";
    line += LevelName(l);
    line += " msg=";
    AppendTextString(line, msg);
    line += bound;
    if (trace_id != nullptr) {
      line += " trace_id=";
      AppendTextString(line, *trace_id);
    }
    add(line);
    line.push_back('\n');
    sink->Write(line);
  }

  template <class Range>
  void EmitAttrs(Level l, std::string_view msg, const Range& attrs) const {
    Emit(l, msg, [&attrs](auto& line) {
      if constexpr (std::is_same_v<std::decay_t<decltype(line)>, JSONLine>) {
        for (const Attr& a : attrs) line.Attr(a);
      } else {
        for (const Attr& a : attrs) AppendTextAttr(line, a);
      }
    });
  }
};

// The key and what comes before the value: `,"key":` or ` key=`. A
// FieldKey needs no quoting in either format.
void FieldWriter::Key(FieldKey key) {
  if (format_ == Format::kJSON) return static_cast<JSONLine*>(line_)->Key(key);
  auto& line = *static_cast<std::string*>(line_);
  line.push_back(' ');
  line.append(key.text());
  line.push_back('=');
}

void FieldWriter::Text(FieldKey key, std::string_view value) {
  Key(key);
  if (format_ == Format::kJSON) return static_cast<JSONLine*>(line_)->Quoted(value);
  AppendTextString(*static_cast<std::string*>(line_), value);
}

void FieldWriter::Int(FieldKey key, int64_t value) {
  Key(key);
  if (format_ == Format::kJSON) return static_cast<JSONLine*>(line_)->Number(value);
  *static_cast<std::string*>(line_) += std::to_string(value);
}

void FieldWriter::Uint(FieldKey key, uint64_t value) {
  Key(key);
  if (format_ == Format::kJSON) return static_cast<JSONLine*>(line_)->Number(value);
  *static_cast<std::string*>(line_) += std::to_string(value);
}

void Logger::EmitFields(Level level, std::string_view msg, void (*fill)(const void*, FieldWriter&),
                        const void* f) const {
  h_->Emit(level, msg, [&](auto& line) {
    FieldWriter w(h_->format, &line);
    fill(f, w);
  });
}

Logger::Logger() : Logger(Level::kInfo, Format::kJSON, StderrSink()) {}

Logger::Logger(Level level, Format format, std::shared_ptr<Sink> sink)
    : h_(std::make_shared<const Handler>(Handler{level, format, std::move(sink), {}})) {}

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(h_->level); }

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  h_->EmitAttrs(level, msg, attrs);
}

void Logger::LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  h_->EmitAttrs(level, msg, attrs);
}

Logger Logger::With(Attrs attrs) const {
  auto h = std::make_shared<Handler>(h_->Detached());
  for (const Attr& a : attrs) h->Bind(a);
  return Logger(std::shared_ptr<const Handler>(std::move(h)));
}

Level Logger::level() const { return h_->level; }
Format Logger::format() const { return h_->format; }

Logger New(std::string_view level, std::string_view format) { return New(level, format, StderrSink()); }

Logger New(std::string_view level_text, std::string_view format_text, std::shared_ptr<Sink> sink) {
  const std::string lv = base::ToLowerASCII(base::TrimSpace(level_text));
  Level level = Level::kInfo;
  bool bad_level = false;
  if (lv.empty() || lv == "info") {
    level = Level::kInfo;
  } else if (lv == "debug") {
    level = Level::kDebug;
  } else if (lv == "warn" || lv == "warning") {
    level = Level::kWarn;
  } else if (lv == "error") {
    level = Level::kError;
  } else {
    bad_level = true;
  }
  const std::string fm = base::ToLowerASCII(base::TrimSpace(format_text));
  Format format = Format::kJSON;
  bool bad_format = false;
  if (fm == "text") {
    format = Format::kText;
  } else if (!fm.empty() && fm != "json") {
    bad_format = true;
  }
  Logger logger(level, format, std::move(sink));
  if (bad_level) logger.Warn("unknown log level, using info", {{"level", std::string(level_text)}});
  if (bad_format) logger.Warn("unknown log format, using json", {{"format", std::string(format_text)}});
  return logger;
}

Logger Default() {
  std::lock_guard lock(g_default_mu);
  if (g_default == nullptr) g_default = new Logger();
  return *g_default;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  if (g_default == nullptr) {
    g_default = new Logger(std::move(logger));
  } else {
    *g_default = std::move(logger);
  }
}

std::string NewTraceID() {
  // Straight from the cryptographic random source: an id a client sees in an
  // answer tells nothing about the ids of other requests. Each thread draws
  // a buffer of ids at a time, so a request costs no system call or lock of
  // the random source.
  constexpr size_t kIDBytes = 8;
  constexpr size_t kBufferBytes = 64 * kIDBytes;
  struct Pool {
    uint8_t bytes[kBufferBytes];
    size_t used = kBufferBytes;
  };
  thread_local Pool pool;
  if (pool.used == kBufferBytes) {
    auto fresh = crypto::RandomBytes(kBufferBytes);
    KOVRIN_CHECK(fresh.ok());  // the random source failing is no state to go on from
    std::memcpy(pool.bytes, fresh->data(), kBufferBytes);
    pool.used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * kIDBytes, '0');
  for (size_t i = 0; i < kIDBytes; ++i) {
    const uint8_t b = pool.bytes[pool.used + i];
    id[2 * i] = kHex[b >> 4];
    id[2 * i + 1] = kHex[b & 0xf];
  }
  pool.used += kIDBytes;
  return id;
}

const std::string& Context::trace_id() const {
  static const std::string kNone;
  return trace_id_ ? *trace_id_ : kNone;
}

Context WithLogger(const Context& ctx, Logger logger) {
  Context c = ctx;
  c.logger_ = std::move(logger);
  return c;
}

Logger Ctx(const Context& ctx) { return ctx.has_logger() ? *ctx.logger() : Default(); }

Context WithTraceID(const Context& ctx, std::string trace_id) {
  Context c = ctx;
  c.trace_id_ = std::make_shared<const std::string>(std::move(trace_id));
  return c;
}

const std::string& TraceID(const Context& ctx) { return ctx.trace_id(); }

Context WithRequest(const Context& ctx, const Logger& logger, std::string trace_id) {
  // The request's handler and its id share one block, which the context's
  // logger and id both keep alive.
  struct Request {
    Logger::Handler handler;
    std::string trace_id;
  };
  auto r = std::make_shared<Request>(Request{logger.h_->Detached(), std::move(trace_id)});
  r->handler.trace_id = &r->trace_id;
  const Logger::Handler* handler = &r->handler;
  Context c = ctx;
  c.trace_id_ = std::shared_ptr<const std::string>(r, &r->trace_id);
  c.logger_ = Logger(std::shared_ptr<const Logger::Handler>(std::move(r), handler));
  return c;
}

}  // namespace kovrin::logging
