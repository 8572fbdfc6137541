/*
 * Converts between nanosecond counts, instants, calendar fields and text. An instant is held as
 * seconds since year 1 plus a nanosecond part in [0, 1e9); its offset matters only when calendar
 * fields or text are made. Instants built from Unix or calendar values end in FromUnix, which
 * brings the nanoseconds into range, and later arithmetic relies on that range. ToCivil goes the
 * opposite way and feeds Format, which the RFC 3339 writers share. The parsers check their input
 * fully and return an Error before a value is built from it.
 */
#include "base/time.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace kovrin::base {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
__extension__ typedef __int128 Int128;  // exact nanosecond arithmetic over the whole range

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: y = -1
  // gives era -1 and yoe 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March becomes month 0, and (153 * month + 2) / 5 is the number of days before that month: 31
  // for April, 306 for January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01,
  // so 1970-01-01 itself yields 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same eras and the same years starting in March.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and gives year 399; the plain division would give 400 and leave the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Rounds toward negative infinity where `/` rounds toward zero, so a - FloorDiv(a, b) * b is never
// negative for positive b: FloorDiv(-1, 1000000000) is -1, with remainder 999999999. b must not be
// zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

// The sign does not count toward `width`: -5 at width 4 becomes "-0005". Numbers wider than
// `width` are written in full.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Go's fmtFrac/fmtInt pair: writes v/10^prec with trailing zeros dropped.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // The text grows from the end of buf toward its start, and `w` is the index of the first
  // character written so far. `v` is left holding the integer part, which the caller passes to
  // FormatInt next.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Stays true from the first nonzero digit on, counted from the right, so inner zeros survive:
    // 1050000 with prec 6 writes ".05" and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}
size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  // Mirrors Go's time.Duration.String.
  char buf[32];
  size_t w = sizeof(buf);
  // Negating as unsigned keeps the smallest int64_t valid: its magnitude, 2^63, does not fit the
  // signed type.
  uint64_t u = ns_ < 0 ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place before the 's' for the unit's prefix, which the branches below fill in.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // Works from seconds up to hours, as the text is built backwards. For 5400 s this writes "0",
    // then 90 minutes give "30m" and "1h", so "1h30m0s". A larger unit appears only if something
    // is left for it.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view input) {
  // Mirrors Go's time.ParseDuration, including its error texts.
  const std::string quoted = Quote(input);
  auto invalid = [&] { return Error("time: invalid duration " + quoted); };
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" pass too; any other number needs a unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // The largest magnitude, 2^63, is valid only for a negative result; the positive limit, one
  // less, is checked at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap unnoticed. The flag stays
      // set while the remaining digits are consumed.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool f_over = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are skipped but still consumed, and `f` and `scale` stop
        // together so that their ratio remains right.
        if (!f_over) {
          if (f > (kMax - 1) / 10) {
            f_over = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + quoted);
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    // Microseconds have three spellings: ASCII "us", the micro sign U+00B5 and the Greek letter mu
    // U+03BC.
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60000000000ULL;
    else if (unit_text == "h") unit = 3600000000000ULL;
    else return Error("time: unknown unit " + Quote(unit_text) + " in duration " + quoted);
    // Comparing with the quotient first keeps the product within 2^63.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 360000000000 adds 1800000000000 ns to the hour
      // already in v. Parts below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting as unsigned lets a total of 2^63 become the smallest int64_t without signed
  // overflow.
  if (neg) return Duration::Nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return Duration::Nanoseconds(static_cast<int64_t>(total));
}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnixNano(ns);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The carry must reach `sec` before `nsec` is reduced, or it would be lost. With sec 5 and nsec
  // -1 the result is second 4 and 999999999 ns.
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(FloorDiv(ns, kNsPerSec), ns - FloorDiv(ns, kNsPerSec) * kNsPerSec); }

Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, int64_t nsec, int offset_seconds) {
  // Normalise the month into 1..12 first; the rest is plain arithmetic.
  int64_t m0 = month - 1;
  // Month 13 becomes January of the next year; month 0 gives m0 = -1 and so December of the year
  // before.
  int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Days are counted on from the first of the month, so a day past its end runs into the next
  // month: 30 February of a common year is 2 March.
  const int64_t days = DaysFromCivil(y, m0 + 1, 1) + (day - 1);
  const int64_t local = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  // The fields are local time, east of UTC for a positive offset, so 02:00 at +02:00 is stored as
  // 00:00 UTC.
  Time t = FromUnix(local - offset_seconds, nsec);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNano() const {
  const int64_t u = Unix();
  // The limits lie a second inside the range so that adding nsec_ after the multiplication cannot
  // overflow.
  if (u > std::numeric_limits<int64_t>::max() / kNsPerSec - 1) return std::numeric_limits<int64_t>::max();
  if (u < std::numeric_limits<int64_t>::min() / kNsPerSec + 1) return std::numeric_limits<int64_t>::min();
  return u * kNsPerSec + nsec_;
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.Nanoseconds();
  int64_t sec = sec_ + ns / kNsPerSec;
  // The remainder has the sign of ns, so the sum lies between -1e9 and 2e9 and one carry is
  // enough: 200 ms plus -500 ms gives -300 ms, stored as 700 ms of the second before.
  int64_t nsec = nsec_ + ns % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++sec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --sec;
    nsec += kNsPerSec;
  }
  Time t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time o) const {
  // The difference in nanoseconds can exceed 64 bits, so it is formed in 128 bits and clamped
  // afterwards.
  const Int128 d = (static_cast<Int128>(sec_) - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return Duration::Nanoseconds(std::numeric_limits<int64_t>::max());
  if (d < std::numeric_limits<int64_t>::min()) return Duration::Nanoseconds(std::numeric_limits<int64_t>::min());
  return Duration::Nanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples are counted in UTC and ignore the offset: a step of 24 hours lands on midnight UTC,
  // even for a time at +02:00.
  const Int128 total = static_cast<Int128>(sec_) * kNsPerSec + nsec_;
  const Int128 rem = total % d.Nanoseconds();
  const Int128 t = total - rem;
  Time out = *this;
  out.sec_ = static_cast<int64_t>(t / kNsPerSec);
  out.nsec_ = static_cast<int32_t>(t % kNsPerSec);
  return out;
}

Time::Civil Time::ToCivil() const {
  const int64_t local = Unix() + offset_;
  // Flooring keeps `secs` in [0, 86400) before 1970 as well: local -1 is day -1 at 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

char* Time::Format(char* out, bool fraction) const {
  // The date and the time of day change once a second: each thread keeps the
  // last text it made of them, as log lines and answers mostly ask for the
  // current second again.
  struct Seconds {
    int64_t sec = 0;
    int32_t offset = 0;
    size_t len = 0;  // 0 until the first time
    char text[48] = {};
  };
  thread_local Seconds last;
  // The zero Time has second 0 and offset 0, just like the fresh cache, so only `len` shows that
  // no text was made yet. The nanoseconds are no part of the key and are written on each call.
  if (last.len == 0 || last.sec != sec_ || last.offset != offset_) {
    const Civil c = ToCivil();
    std::string t;
    t.reserve(sizeof last.text);
    AppendPadded(t, c.year, 4);
    t.push_back('-');
    AppendPadded(t, c.month, 2);
    t.push_back('-');
    AppendPadded(t, c.day, 2);
    t.push_back('T');
    AppendPadded(t, c.hour, 2);
    t.push_back(':');
    AppendPadded(t, c.minute, 2);
    t.push_back(':');
    AppendPadded(t, c.second, 2);
    // At most 28 bytes: a year of 12 digits and a sign, and the rest.
    last.len = std::min(t.size(), sizeof last.text);
    std::memcpy(last.text, t.data(), last.len);
    last.sec = sec_;
    last.offset = offset_;
  }
  std::memcpy(out, last.text, last.len);
  out += last.len;
  if (fraction && nsec_ != 0) {
    char digits[9];
    int v = nsec_;
    // Filling all nine places keeps leading zeros: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    *out++ = '.';
    std::memcpy(out, digits, static_cast<size_t>(n));
    out += n;
  }
  if (offset_ == 0) {
    *out++ = 'Z';
  } else {
    int off = offset_;
    *out++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds of the offset are dropped, as the text has only hours and minutes: 19800 becomes 330
    // minutes, "+05:30".
    off /= 60;
    // Offsets are below a day: two digits of hours (more if one is not).
    std::string hm;
    AppendPadded(hm, off / 60, 2);
    hm.push_back(':');
    AppendPadded(hm, off % 60, 2);
    std::memcpy(out, hm.data(), hm.size());
    out += hm.size();
  }
  return out;
}

void Time::Append(std::string& out, bool fraction) const {
  char buf[kMaxTextBytes];
  out.append(buf, static_cast<size_t>(Format(buf, fraction) - buf));
}

char* Time::FormatRFC3339Nano(char* out) const { return Format(out, true); }

void Time::AppendRFC3339Nano(std::string& out) const { Append(out, true); }

std::string Time::RFC3339Nano() const {
  std::string out;
  // Length of a four-digit year's text with nine fraction digits and a numeric offset.
  out.reserve(35);
  Append(out, true);
  return out;
}

std::string Time::RFC3339() const {
  std::string out;
  out.reserve(25);
  Append(out, false);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error(StrCat("parsing time ", Quote(s), " as RFC 3339: ", why));
  };
  // Reads exactly `len` digits at `pos`, checking the bounds itself; `out` is untouched on
  // failure.
  auto num = [&](size_t pos, size_t len, int& out) -> bool {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the direct indexing. 20 is the 19 characters up to the
  // seconds plus at least a "Z".
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      s[10] != 'T' || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, minute) || s[16] != ':' ||
      !num(17, 2, second)) {
    return fail("bad layout");
  }
  // Must precede the day check, which uses the month as an index. Ranges are enforced here because
  // FromCivil would quietly turn 31 April into 1 May.
  if (month < 1 || month > 12) return fail("month out of range");
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return fail("bad fraction");
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    // Skips the sign, two digits, the colon and two digits.
    i += 6;
  } else {
    return fail("missing zone");
  }
  if (i != s.size()) return fail("extra text after the time");
  return FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

const Clock& SystemClock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const RealClock clock;
  return clock;
}

}  // namespace kovrin::base
