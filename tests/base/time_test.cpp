/*
 * Checks durations and points in time, mostly through their text forms. Durations are signed
 * 64-bit nanosecond counts printed and parsed in Go's notation, and their limits are tested at
 * both ends. A time is an instant plus an offset from UTC in seconds; the tests keep the two apart
 * in parsing, printing and comparison, and cover times before 1970.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kovrin::base {
namespace {

TEST(Duration, StringMatchesGo) {
  struct Case {
    Duration d;
    // From one second up, smaller units are written even when zero ("24h0m0s"); below that a
    // single unit with a fraction is used. INT64_MIN needs care, because its magnitude does not
    // fit int64_t and it cannot simply be negated.
    std::string want;
  } cases[] = {
      {Duration(), "0s"},
      {Duration::Minutes(30), "30m0s"},
      {Duration::Minutes(90), "1h30m0s"},
      {Duration::Hours(24), "24h0m0s"},
      {Duration::Milliseconds(1500), "1.5s"},
      {Duration::Milliseconds(250), "250ms"},
      {Duration::Microseconds(3), "3\xc2\xb5s"},
      {Duration::Nanoseconds(1), "1ns"},
      {Duration::Nanoseconds(1100), "1.1\xc2\xb5s"},
      {-Duration::Seconds(90), "-1m30s"},
      {Duration::Nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration::Nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration::Seconds(5) + Duration::Nanoseconds(1), "5.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

TEST(Duration, ParseAcceptsGoForms) {
  struct Case {
    // A sign covers the whole text: "-2m3.5s" is -(120 + 3.5) seconds. Both micro signs, U+00B5
    // and U+03BC, are read, though String writes the first. A bare number is accepted only for
    // zero.
    std::string in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"0s", 0},
      {"30m", 30 * 60 * 1000000000LL},
      {"1h30m", 90 * 60 * 1000000000LL},
      {"1.5h", 90 * 60 * 1000000000LL},
      {"-2m3.5s", -123500000000LL},
      {"+5s", 5000000000LL},
      {"100ms", 100000000LL},
      {"3us", 3000},
      {"3\xc2\xb5s", 3000},
      {"3\xce\xbcs", 3000},
      {"1ns", 1},
      {".5s", 500000000},
      {"5.s", 5000000000LL},
      {"1h1m1s1ms1us1ns", 3661001001001LL},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->Nanoseconds(), c.ns) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    // A unit runs up to the next digit or dot, hence "h-" in "1h-2m". Overflow is an error:
    // 3000000h is 1.08e19 ns, above the limit of about 9.22e18.
    std::string in, err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(Time, ZeroTime) {
  Time z;
  // A default time is the start of year 1 in UTC, not the Unix epoch, so Unix() is far below zero.
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.Unix(), -62135596800);
  auto p = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

// Each thread keeps the text of the last second it wrote: times that share
// the second, or only the instant, or only the offset, each read right
// whichever came before.
TEST(Time, TextsOfNeighbouringTimesInAnyOrder) {
  const Time t = *Time::ParseRFC3339("2026-01-02T03:04:05.25Z");
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {t, "2026-01-02T03:04:05.25Z"},
      {t.Add(Duration::Milliseconds(500)), "2026-01-02T03:04:05.75Z"},
      {t.In(3600), "2026-01-02T04:04:05.25+01:00"},
      {t, "2026-01-02T03:04:05.25Z"},
      {t.Add(Duration::Seconds(1)), "2026-01-02T03:04:06.25Z"},
      {t.In(-1800), "2026-01-02T02:34:05.25-00:30"},
      {t.Add(Duration::Seconds(-86400)), "2026-01-01T03:04:05.25Z"},
      {Time::FromUnix(1767323045, 0), "2026-01-02T03:04:05Z"},
      {t, "2026-01-02T03:04:05.25Z"},
  };
  // The second round starts with the text kept from the first, so the first case is also read with
  // a filled cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339Nano(), c.text);
  }
  std::string other;
  // A new thread has no kept text, so it must write the time from scratch; the check of t after it
  // shows that this thread's text is unaffected.
  std::thread([&] { other = t.In(3600).RFC3339(); }).join();
  EXPECT_EQ(other, "2026-01-02T04:04:05+01:00");
  EXPECT_EQ(t.RFC3339(), "2026-01-02T03:04:05Z");
}

TEST(Time, RFC3339RoundTripKeepsOffsetAndFraction) {
  // Each text is already in the form the writer produces, so it must come back unchanged, offset
  // included. 2024 is a leap year, so February 29 is valid.
  const char* cases[] = {
      "2026-01-02T03:04:05Z",
      "2026-01-02T03:04:05.5Z",
      "2026-01-02T05:04:05.9+02:00",
      "1999-12-31T23:59:59.123456789-07:30",
      "2024-02-29T00:00:00.000000001Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (const char* c : cases) {
    auto t = Time::ParseRFC3339(c);
    ASSERT_TRUE(t) << c << ": " << t.error().message();
    EXPECT_EQ(t->RFC3339Nano(), c);
  }
}

TEST(Time, WritingDropsTrailingZerosAndParsingCutsExtraDigits) {
  EXPECT_EQ(Time::ParseRFC3339("2026-01-02T03:04:05.500000Z")->RFC3339Nano(), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(Time::ParseRFC3339("2026-01-02T03:04:05.1234567891Z")->RFC3339Nano(), "2026-01-02T03:04:05.123456789Z");
  // A zero offset has one written form, "Z", however it was given.
  EXPECT_EQ(Time::ParseRFC3339("2026-01-02T03:04:05+00:00")->RFC3339Nano(), "2026-01-02T03:04:05Z");
}

TEST(Time, ParseRefusesMalformed) {
  // Among these are a February 29 outside a leap year, hour 24, a lower-case "t", a dot without
  // digits and an offset hour of one digit.
  const char* bad[] = {"2026-01-02", "2026-01-02T03:04:05", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                       "2026-01-02T24:00:00Z", "2026-01-02t03:04:05Z", "2026-01-02T03:04:05.Z",
                       "2026-01-02T03:04:05+2:00", "2026-01-02T03:04:05Zjunk", "2026-01-02 03:04:05Z"};
  for (const char* b : bad) EXPECT_FALSE(Time::ParseRFC3339(b)) << b;
}

TEST(Time, InstantComparisonIgnoresOffset) {
  Time a = *Time::ParseRFC3339("2026-01-02T05:04:05+02:00");
  Time b = *Time::ParseRFC3339("2026-01-02T03:04:05Z");
  EXPECT_TRUE(a.Equal(b));
  // Equal compares the instant alone, == the offset as well. UTC() sets the offset to zero, so
  // after it == holds.
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.UTC(), b);
  EXPECT_EQ(a.Unix(), b.Unix());
  EXPECT_EQ(a.RFC3339(), "2026-01-02T05:04:05+02:00");
}

TEST(Time, ArithmeticAndTruncate) {
  Time t = Time::FromUnix(1700000000, 900000000);
  // 0.9 s + 0.2 s carries into the next second and leaves 100000000 ns.
  EXPECT_EQ(t.Add(Duration::Milliseconds(200)).Unix(), 1700000001);
  EXPECT_EQ(t.Add(Duration::Milliseconds(200)).Nanosecond(), 100000000);
  EXPECT_EQ(t.Add(-Duration::Seconds(1)).Sub(t), -Duration::Seconds(1));
  EXPECT_EQ(t.Truncate(Duration::Seconds(1)).Nanosecond(), 0);
  EXPECT_EQ(t.Truncate(Duration::Seconds(1)).Unix(), 1700000000);
  // The nanoseconds count forward from the second even before 1970: -1 s + 0.5 s is half a second
  // before the epoch.
  Time before_epoch = Time::FromUnix(-1, 500000000);
  EXPECT_EQ(before_epoch.RFC3339Nano(), "1969-12-31T23:59:59.5Z");
  EXPECT_TRUE(before_epoch.Before(Time::FromUnix(0)));
  // -1 ns has to become second -1 with 999999999 ns; division that rounds toward zero would leave
  // second 0 and a negative fraction.
  EXPECT_EQ(Time::FromUnixNano(-1).RFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // The gap is about -6.6e10 s, or -6.6e19 ns, too large for 64 bits, so Sub stops at the lowest
  // value instead of wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(4000000000)).Nanoseconds(), INT64_MIN);
}

TEST(Time, CivilConstruction) {
  EXPECT_EQ(Time::FromCivil(2026, 1, 2, 3, 4, 5).RFC3339(), "2026-01-02T03:04:05Z");
  // The fields are local to the offset given last, in seconds: 05:04:05 at 7200 is 03:04:05 in
  // UTC.
  EXPECT_EQ(Time::FromCivil(2026, 1, 2, 5, 4, 5, 0, 7200).UTC().RFC3339(), "2026-01-02T03:04:05Z");
  // Month 13 carries over into January of the next year.
  EXPECT_EQ(Time::FromCivil(2025, 13, 1, 0, 0, 0).RFC3339(), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kovrin::base
