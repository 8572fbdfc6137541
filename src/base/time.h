// Durations, instants with their zone offset, and the clock.
//
// Time keeps the offset it was read or converted with (a phone's +02:00 stays
// +02:00 when written back); comparisons with Before/After/Equal look only at
// the instant, operator== also at the offset. The zero Time is
// 0001-01-01T00:00:00Z and stands for "no time".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::base {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Duration(n * 60000000000); }
  static constexpr Duration Hours(int64_t n) { return Duration(n * 3600000000000); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr int64_t Seconds() const { return ns_ / 1000000000; }
  constexpr double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's form: "1h30m0s", "30m0s", "1.5s", "250ms", "3µs", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// A decimal number with a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// several in a row, optionally signed, fractions allowed ("1.5h", "1h30m",
// "-2m3.5s"); "0" alone is zero. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  // Civil time in the given offset (seconds east of UTC); fields are normalised.
  static Time FromCivil(int year, int month, int day, int hour, int min, int sec, int64_t nsec = 0,
                        int offset_seconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int64_t UnixMilli() const;
  // Saturates outside the years 1678..2262.
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  Time Add(Duration d) const;
  // Saturates at the range of Duration (about 292 years).
  Duration Sub(Time other) const;
  // Rounds down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;

  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // The same instant and the same offset.
  bool operator==(const Time& o) const = default;

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // offset zero: 2026-01-02T03:04:05.5+02:00.
  std::string RFC3339Nano() const;
  void AppendRFC3339Nano(std::string& out) const;
  // The same text written at `out`, which has room for kMaxTextBytes;
  // returns its end.
  char* FormatRFC3339Nano(char* out) const;
  static constexpr size_t kMaxTextBytes = 64;
  // RFC 3339 in whole seconds (the fraction is cut off, not rounded).
  std::string RFC3339() const;

  // RFC 3339 with an optional fraction of any length (digits beyond the ninth
  // are cut off); the offset is kept.
  static Result<Time> ParseRFC3339(std::string_view s);

 private:
  static constexpr int64_t kUnixToInternal = 62135596800;  // seconds from 0001-01-01 to 1970-01-01
  void Append(std::string& out, bool fraction) const;
  char* Format(char* out, bool fraction) const;

  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00 UTC
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;  // seconds east of UTC, for display
};

// The source of "now". Components that look at the time take a Clock so tests
// can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real clock; lives for the whole process.
const Clock& SystemClock();

}  // namespace kovrin::base

namespace kovrin {
using base::Clock;
using base::Duration;
using base::Time;
}  // namespace kovrin
