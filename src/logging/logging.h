// Structured logging.
//
// A record is a constant snake_case event name plus key/value attributes in the
// order given, written whole as one line to standard error, as JSON (default)
// or as key=value text:
//   {"time":"2026-12-15T20:03:43.1234Z","level":"INFO","msg":"gateway_listening","component":"gateway","addr":":8443"}
//   time=2026-12-15T20:03:43.123Z level=INFO msg=gateway_listening component=gateway addr=:8443
//
// Loggers are cheap to copy and safe to use from any thread. A per-request
// Context carries a logger and the request's trace id explicitly (handlers
// run on a worker pool, so nothing is kept in thread-locals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute value. Texts are copied, so a value may outlive its source.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kStrings };

  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}  // NOLINT: implicit by design
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  Value(const char* s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}  // NOLINT
  Value(int v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  Value(long v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  Value(long long v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  Value(unsigned v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  Value(unsigned long v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  Value(unsigned long long v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  Value(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT
  Value(base::Duration d) : kind_(Kind::kDuration), int_(d.Nanoseconds()) {}  // NOLINT
  Value(base::Time t) : kind_(Kind::kTime), time_(t) {}  // NOLINT
  Value(const base::Error& e) : kind_(Kind::kString), str_(e.message()) {}  // NOLINT
  // A list of texts: a JSON array, or "[a b c]" in the text form.
  Value(std::vector<std::string> list) : kind_(Kind::kStrings), list_(std::move(list)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  base::Time time_value() const { return time_; }
  const std::vector<std::string>& list_value() const { return list_; }

 private:
  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  base::Time time_;
  std::vector<std::string> list_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

// Where formatted lines go. Write receives one complete line, line feed
// included, and must write it whole; it is called from many threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
// Standard error.
std::shared_ptr<Sink> StderrSink();

enum class Format { kJSON, kText };

class Context;
class Logger;

// The name of an attribute that Logger::LogFields writes: a literal of at
// most kMaxBytes lower-case letters, digits and "_" (checked when compiled),
// which neither format quotes or escapes, so it is copied into the line as
// it is: all kMaxBytes of its padded copy at once.
class FieldKey {
 public:
  static constexpr size_t kMaxBytes = 24;
  template <size_t N>
  consteval FieldKey(const char (&key)[N]) : size_(N - 1) {  // NOLINT: implicit by design
    if (N < 2 || N - 1 > kMaxBytes) throw "a field key has 1 to kMaxBytes bytes";
    for (size_t i = 0; i + 1 < N; ++i) {
      const char c = key[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) throw "a field key is snake_case";
      padded_[i] = c;
    }
  }
  std::string_view text() const { return std::string_view(padded_, size_); }
  const char* padded() const { return padded_; }  // kMaxBytes bytes

 private:
  char padded_[kMaxBytes] = {};
  size_t size_;
};

// Adds attributes to a record that Logger::LogFields writes, straight into
// its line, in the order of the calls.
class FieldWriter {
 public:
  void Text(FieldKey key, std::string_view value);
  void Int(FieldKey key, int64_t value);
  void Uint(FieldKey key, uint64_t value);

 private:
  friend class Logger;
  FieldWriter(Format format, void* line) : format_(format), line_(line) {}
  void Key(FieldKey key);
  Format format_;
  void* line_;  // the format's line being written
};

class Logger {
 public:
  // A logger that writes info and above as JSON to standard error.
  Logger();
  Logger(Level level, Format format, std::shared_ptr<Sink> sink);

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }
  void Log(Level level, std::string_view msg, Attrs attrs) const;
  // For attribute lists built at run time.
  void LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  // The record Log writes, with the attributes that `fill(FieldWriter&)`
  // writes instead of a list: none is made, nor a text copied. For records
  // written on every request. `fill` runs only when the level is enabled.
  template <class F>
  void LogFields(Level level, std::string_view msg, F&& fill) const {
    if (!Enabled(level)) return;
    EmitFields(
        level, msg,
        [](const void* f, FieldWriter& w) { (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(f)))(w); },
        static_cast<const void*>(std::addressof(fill)));
  }

  bool Enabled(Level level) const;
  // A logger that adds these attributes, after the ones it already adds, to
  // every record: logger.With({{"component", "ledger"}}).
  Logger With(Attrs attrs) const;

  Level level() const;
  Format format() const;

 private:
  friend class Context;
  friend Context WithRequest(const Context& ctx, const Logger& logger, std::string trace_id);
  struct Handler;
  explicit Logger(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}
  void EmitFields(Level level, std::string_view msg, void (*fill)(const void*, FieldWriter&), const void* f) const;
  std::shared_ptr<const Handler> h_;
};

// Builds the process logger from configuration texts. Level: "debug", "info"
// (or empty), "warn"/"warning", "error", any case, surrounding blanks
// ignored; format "json" (or empty) or "text". An unknown level falls back to
// info with the warning "unknown log level, using info" (attribute "level"),
// an unknown format to JSON with "unknown log format, using json" ("format"),
// level first.
Logger New(std::string_view level, std::string_view format);
Logger New(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink);

// The process-wide default logger (info, JSON, standard error until the
// start-up installs the configured one).
Logger Default();
void SetDefault(Logger logger);

// A request's trace id: 16 lower-case hex characters, 8 bytes from the
// cryptographic random source (drawn a buffer at a time per thread), so one
// id tells nothing about another. Cheap enough for every request.
std::string NewTraceID();

// What a request carries along: its logger and trace id. Immutable; the With
// functions return a new context. Copying one costs no allocation.
class Context {
 public:
  Context() = default;
  bool has_logger() const { return logger_.h_ != nullptr; }
  const Logger* logger() const { return has_logger() ? &logger_ : nullptr; }
  const std::string& trace_id() const;

 private:
  friend Context WithLogger(const Context& ctx, Logger logger);
  friend Context WithTraceID(const Context& ctx, std::string trace_id);
  friend Context WithRequest(const Context& ctx, const Logger& logger, std::string trace_id);
  Logger logger_{std::shared_ptr<const Logger::Handler>()};  // no handler: none stored
  std::shared_ptr<const std::string> trace_id_;              // nullptr: none stored
};

Context WithLogger(const Context& ctx, Logger logger);
// The stored logger, else the default logger.
Logger Ctx(const Context& ctx);
Context WithTraceID(const Context& ctx, std::string trace_id);
// The stored trace id, else "".
const std::string& TraceID(const Context& ctx);
// The context of one request: `ctx` with `logger` adding "trace_id" =
// `trace_id` to every record, and with the id. The same as
// WithTraceID(WithLogger(ctx, logger.With({{"trace_id", trace_id}})), trace_id),
// made in one allocation, for the server to call on every request.
Context WithRequest(const Context& ctx, const Logger& logger, std::string trace_id);

}  // namespace kovrin::logging
