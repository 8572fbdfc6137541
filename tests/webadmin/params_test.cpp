#include "webadmin/params.h"

#include <gtest/gtest.h>

#include <limits>

#include "webadmin/format.h"

namespace kovrin::webadmin {
namespace {

using port::ActionParams;

ActionParams Parsed(std::string_view text) {
  auto v = json::Parse(text);
  KOVRIN_CHECK(v.ok() && v->is_object());
  ActionParams p;
  for (auto it = v->begin(); it != v->end(); ++it) p[it.key()] = it.value();
  return p;
}

// Integers the hash (numbers as doubles) and the actions (integers as they
// are) would read alike pass; any integer beyond 2^53, at any depth, is
// refused before an action reads it.
TEST(ParamsTest, IntegersBeyondADoublesPrecisionAreRefused) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {"9007199254740992", true},    // 2^53
      {"-9007199254740992", true},
      {"9007199254740993", false},   // hashed as ...992, executed as ...993
      {"-9007199254740993", false},
      {"9007199254740994", false},   // a double itself, but what follows it is not
      {"9223372036854775807", false},
      {"-9223372036854775808", false},
      {"9223372036854775808", false},   // unsigned
      {"18446744073709551615", false},
      {"0", true},
      {"-0", true},
      {"600", true},
      {"9007199254740993.0", true},  // read as a double: hashed and executed alike
      {"1e300", true},
      {"\"9007199254740993\"", true},  // text, no number
      {"[1, 2, 9007199254740992]", true},
      {"[1, 9007199254740993]", false},
      {"{\"a\": {\"b\": [-9007199254740993]}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ActionParams p = Parsed(std::string(R"({"name":"x","v":)") + c.json + "}");
    const Status st = CheckParams(p);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::kInvalid);
      EXPECT_EQ(st.error().message(), "invalid params");
      continue;
    }
    // What passes is executed as the value the hash carries.
    const json::Value& v = p.at("v");
    if (v.is_number_integer()) {
      const int64_t n = NumberParam(p, "v");
      EXPECT_EQ(static_cast<int64_t>(static_cast<double>(n)), n);
    }
  }
  EXPECT_TRUE(CheckParams({}).ok());
}

TEST(ParamsTest, TextsAreStringsOnly) {
  const ActionParams p = Parsed(R"({"s":" a ","n":12,"b":true,"l":["x"],"o":{},"z":null})");
  EXPECT_EQ(TextParam(p, "s"), " a ");  // nothing trimmed
  for (const char* k : {"n", "b", "l", "o", "z", "missing"}) EXPECT_EQ(TextParam(p, k), "") << k;
}

TEST(ParamsTest, NumbersAreCutTowardZeroAndHeldInRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"3.9", 3},
      {"-3.9", -3},
      {"0.5", 0},
      {"-0", 0},
      {"42", 42},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {"9.2233720368547748e18", 9223372036854774784},
      {"\"7\"", 0},  // a number as text is no number
      {"true", 0},
      {"[1]", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    const ActionParams p = Parsed(std::string("{\"v\":") + c.json + "}");
    EXPECT_EQ(NumberParam(p, "v"), c.want) << c.json;
  }
  EXPECT_EQ(NumberParam({}, "v"), 0);
  // An integer a caller placed is taken as it is, beyond a double's precision.
  const ActionParams placed{{"v", json::Value(int64_t{9007199254740993})}};
  EXPECT_EQ(NumberParam(placed, "v"), 9007199254740993);
}

TEST(ParamsTest, ListsKeepTheirKindOfElement) {
  const ActionParams p = Parsed(R"({"l":["a","",7,"b",null,["c"],{"d":1},true,2.9,-1.5],"s":"a"})");
  EXPECT_EQ(TextListParam(p, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(NumberListParam(p, "l"), (std::vector<int64_t>{7, 2, -1}));
  EXPECT_TRUE(TextListParam(p, "s").empty());
  EXPECT_TRUE(NumberListParam(p, "missing").empty());
}

TEST(ParamsTest, FlagsAreBooleansOnly) {
  const ActionParams p = Parsed(R"({"t":true,"f":false,"s":"false","n":0})");
  EXPECT_EQ(FlagParam(p, "t"), true);
  EXPECT_EQ(FlagParam(p, "f"), false);
  EXPECT_EQ(FlagParam(p, "s"), std::nullopt);
  EXPECT_EQ(FlagParam(p, "n"), std::nullopt);
  EXPECT_EQ(FlagParam(p, "missing"), std::nullopt);
}

TEST(FormatTest, DurationsAndDates) {
  EXPECT_EQ(FormatGrantDuration(Duration::Hours(8)), "8h0m0s");
  EXPECT_EQ(FormatGrantDuration(Duration::Minutes(45)), "45m0s");
  EXPECT_EQ(FormatGrantDuration(Duration::Seconds(30)), "30s");
  EXPECT_EQ(FormatGrantDuration(Duration::Milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatGrantDuration(Duration::Hours(24) + Duration::Seconds(1)), "24h0m1s");

  EXPECT_EQ(FormatDeadlineDate(Time::FromCivil(2026, 10, 20, 0, 0, 59)), "2026-10-20 00:00 UTC");
  // Shown in UTC whatever the zone it was given in.
  EXPECT_EQ(FormatDeadlineDate(Time::FromCivil(2026, 10, 20, 1, 30, 0, 0, 2 * 3600)), "2026-10-19 23:30 UTC");

  // Deadlines are read with any fraction of a second and written with it.
  auto t = Time::ParseRFC3339("2026-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::Encode(t->UTC()), "\"2026-01-02T02:04:05.5Z\"");
}

}  // namespace
}  // namespace kovrin::webadmin
