/*
 * Checks the exact text the JSON writer produces in its two modes. Encode gives plain output,
 * reaching structs through their WriteJSON overloads; the canonical tests drive a Writer directly.
 * Plain mode keeps struct members in call order and integers exact, while canonical mode sorts
 * members and passes numbers through a double. Inside an object a value needs a key first, and the
 * last test shows that breaking this order aborts the process.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovrin::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};
void WriteJSON(Writer& w, const Inner& v) {
  w.BeginObject();
  w.Field("name", v.name);
  // Zero counts as empty, so a default Inner becomes {"name":""}, while -1 is written.
  w.FieldOmitEmpty("n", v.n);
  w.EndObject();
}

struct Outer {
  std::string text;
  std::string maybe;
  Bytes bytes;
  Bytes maybe_bytes;
  Time at;
  std::optional<Time> opt_at;
  std::vector<std::string> list;
  std::vector<Inner> filled;
  std::vector<std::string> always_array;
  bool flag = false;
  Inner inner;
};
// The three calls treat an empty list differently: Field writes null, FieldOmitEmpty leaves the
// member out, and FieldArray writes []. Swapping one for another changes the output for empty
// records only, so a test with filled fields would not notice.
void WriteJSON(Writer& w, const Outer& v) {
  w.BeginObject();
  w.Field("text", v.text);
  w.FieldOmitEmpty("maybe", v.maybe);
  w.Field("bytes", v.bytes);
  w.FieldOmitEmpty("maybe_bytes", v.maybe_bytes);
  w.Field("at", v.at);
  w.FieldOmitEmpty("opt_at", v.opt_at);
  w.Field("list", v.list);
  w.FieldOmitEmpty("filled", v.filled);
  w.FieldArray("always_array", v.always_array);
  w.FieldOmitEmpty("flag", v.flag);
  w.Field("inner", v.inner);
  w.EndObject();
}

TEST(Writer, EmptyRecordKeepsNullArrayAndAbsentApart) {
  EXPECT_EQ(Encode(Outer{}),
            R"({"text":"","bytes":null,"at":"0001-01-01T00:00:00Z","list":null,"always_array":[],)"
            R"("inner":{"name":""}})");
}

TEST(Writer, FilledRecordInGivenOrder) {
  Outer o;
  o.text = "t";
  o.maybe = "m";
  // Three bytes fill one base64 group, "AP9h", without padding; the single byte below needs two
  // padding signs, "AQ==".
  o.bytes = {0, 0xff, 'a'};
  o.maybe_bytes = {1};
  o.at = *Time::ParseRFC3339("2026-01-02T05:04:05.25+02:00");
  // The epoch is still written: an optional is empty when it holds no value, not when its value is
  // zero.
  o.opt_at = Time::FromUnix(0);
  o.list = {"a", "b"};
  o.filled = {Inner{"x", 3}};
  o.always_array = {"z"};
  o.flag = true;
  o.inner = {"i", -1};
  EXPECT_EQ(Encode(o),
            R"({"text":"t","maybe":"m","bytes":"AP9h","maybe_bytes":"AQ==","at":"2026-01-02T05:04:05.25+02:00",)"
            R"("opt_at":"1970-01-01T00:00:00Z","list":["a","b"],"filled":[{"name":"x","n":3}],)"
            R"("always_array":["z"],"flag":true,"inner":{"name":"i","n":-1}})");
}

TEST(Writer, StringEscapes) {
  // Both modes escape <, > and &, but leave / and the byte 0x7f as they are. The control-character
  // case passes its length because the leading NUL would otherwise end the string. In
  // "a\xe2\x82z\xff" the cut-off sequence gives two replacements and the z after it survives. The
  // bytes ed a0 80 encode a surrogate, which UTF-8 forbids, so all three are replaced.
  struct Case {
    std::string in, plain, canonical;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\xc3\xa9\xf0\x9f\x98\x80", "\"caf\xc3\xa9\xf0\x9f\x98\x80\"", "\"caf\xc3\xa9\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: one replacement per bad byte; plain writes the escape,
      // canonical the character itself.
      {"a\xe2\x82z\xff", R"("a\ufffd\ufffdz\ufffd")", "\"a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.plain) << c.in;
    Writer w(Writer::Mode::kCanonical);
    w.String(c.in);
    EXPECT_EQ(w.str(), c.canonical) << c.in;
  }
}

TEST(Writer, NumbersPlainAndCanonical) {
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent: 1e20 in
  // full, 1e21 as 1e+21, and 1e-7 with its exponent. Infinity becomes null, as JSON has no literal
  // for it.
  struct Case {
    double v;
    std::string want;
  } doubles[] = {
      {300, "300"},          {0.1, "0.1"},       {1e21, "1e+21"},  {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},        {1e-6, "0.000001"}, {-0.0, "-0"},     {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},    {1e-10, "1e-10"},   {-2.5, "-2.5"},   {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) EXPECT_EQ(FormatNumber(c.v), c.want) << c.v;

  // Integers are exact in plain mode and pass through a double in canonical.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_EQ(Encode(big), "9007199254740993");
  Writer w(Writer::Mode::kCanonical);
  w.Int(big);
  EXPECT_EQ(w.str(), "9007199254740992");
  Writer u(Writer::Mode::kCanonical);
  u.Uint(UINT64_MAX);
  // UINT64_MAX rounds to the double 2^64, which is 18446744073709551616; the output has the
  // shortest digits that identify that double, filled up with zeros.
  EXPECT_EQ(u.str(), "18446744073709552000");
}

TEST(Writer, CanonicalSortsEveryDepthAndDropsOnlyTopLevelMember) {
  Writer w(Writer::Mode::kCanonical);
  // Set before anything is written. It applies to the outermost object only, so the member of the
  // same name inside zeta stays.
  w.DropTopLevelMember("gateway_sig");
  w.BeginObject();
  w.Key("zeta");
  w.BeginObject();
  w.Field("gateway_sig", std::string("kept"));
  w.Field("b", 1);
  w.Field("a", 2);
  w.EndObject();
  w.Field("gateway_sig", std::string("dropped"));
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Field("y", true);
  w.Field("x", false);
  w.EndObject();
  w.EndArray();
  // Written last but comes out first: an uppercase B sorts before the lowercase names.
  w.Field("B", 0);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"B":0,"list":[{"x":false,"y":true}],"zeta":{"a":2,"b":1,"gateway_sig":"kept"}})");
}

TEST(Writer, DictionaryKeysSortedInPlainMode) {
  // The order comes from std::map, which iterates by key whatever the order of the initializer.
  std::map<std::string, std::string> m = {{"url", "u"}, {"bot_token", "t"}};
  EXPECT_EQ(Encode(m), R"({"bot_token":"t","url":"u"})");
}

TEST(WriterDeathTest, ValueWithoutKeyInObjectAborts) {
  // The statement runs in a child process, so the abort does not end the test run; the text is
  // matched against the child's stderr.
  EXPECT_DEATH(
      {
        Writer w;
        w.BeginObject();
        w.String("x");
      },
      "check failed");
}

}  // namespace
}  // namespace kovrin::json
