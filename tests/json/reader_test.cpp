/*
 * Checks how JSON text is parsed and decoded into structs. Parse builds a value tree, while Decode
 * hands an object reader to the struct's ReadJSON overload, which pairs each key with a field. The
 * tests fix how keys are matched, what null and missing keys leave behind, the wording of errors,
 * the depth limit, and how negative zero and large integers come through Parse and WriteValue.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovrin::json {
namespace {

struct Rec {
  std::string signer_id;
  // Starts at 7 so that a field left alone can be told from one set to 0.
  int64_t count = 7;
  int small = 0;
  bool flag = false;
  Bytes key;
  Time at;
  std::optional<Time> maybe_at;
  std::vector<std::string> list;
  std::map<std::string, std::string> dict;
};
// Has to be in Rec's namespace, since the Decode template finds it by argument-dependent lookup.
// It returns nothing, so a field's failure reaches Decode's result through the reader.
void ReadJSON(ObjectReader& r, Rec& v) {
  r.Field("signer_id", v.signer_id);
  r.Field("count", v.count);
  r.Field("small", v.small);
  r.Field("flag", v.flag);
  r.Field("key", v.key);
  r.Field("at", v.at);
  r.Field("maybe_at", v.maybe_at);
  r.Field("list", v.list);
  r.Field("dict", v.dict);
}

TEST(Reader, MatchesNamesWithoutCaseAndIgnoresUnknown) {
  auto r = Decode<Rec>(R"({"SIGNER_ID":"s1","Count":3,"FLAG":true,"unknown":{"x":1},"key":"AP8=",)"
                       R"("at":"2026-01-02T05:04:05+02:00","maybe_at":"2026-01-02T03:04:05Z","list":["a"],)"
                       R"("dict":{"url":"u"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->signer_id, "s1");
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->key, (Bytes{0, 0xff}));
  // The offset is kept, not converted to UTC: +02:00 is 2 * 3600 = 7200 seconds.
  EXPECT_EQ(r->at.OffsetSeconds(), 7200);
  ASSERT_TRUE(r->maybe_at.has_value());
  EXPECT_EQ(r->list, std::vector<std::string>{"a"});
  EXPECT_EQ(r->dict.at("url"), "u");
}

TEST(Reader, ExactMatchWinsOverFoldedOne) {
  // The folded spelling comes first, so a reader that settled for the first match would return
  // "folded".
  auto r = Decode<Rec>(R"({"Signer_Id":"folded","signer_id":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signer_id, "exact");
}

TEST(Reader, NullAndAbsentLeaveFieldsAlone) {
  auto r = Decode<Rec>(R"({"count":null,"maybe_at":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7);
  EXPECT_FALSE(r->maybe_at.has_value());
  // A document that is just null decodes like an object without members: it succeeds and keeps the
  // defaults.
  auto whole_null = Decode<Rec>("null");
  ASSERT_TRUE(whole_null);
  EXPECT_EQ(whole_null->count, 7);
}

TEST(Reader, TypeMismatchesAreErrors) {
  // Integer fields go by the literal's form, so 1.0 and 1e2 are refused although both are whole.
  // 9223372036854775808 is 2^63, one more than int64_t holds, and 4294967296 is 2^32, too large
  // for a 32-bit int. In "not base64!" byte 3, counted from zero, is the space.
  struct Case {
    std::string doc, err;
  } cases[] = {
      {R"({"signer_id":5})", "json: cannot unmarshal number into field signer_id of type string"},
      {R"({"count":1.0})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":9223372036854775808})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"small":4294967296})", "json: cannot unmarshal number into field small of type int"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"key":"not base64!"})", "json: field key: illegal base64 data at input byte 3"},
      {R"({"at":"yesterday"})", "json: field at: parsing time \"yesterday\" as RFC 3339: bad layout"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field list of type array"},
      {R"([1,2])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Rec>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.err) << c.doc;
  }
}

TEST(Parse, RefusesBrokenAndTooDeepDocuments) {
  EXPECT_FALSE(Parse("{"));
  EXPECT_FALSE(Parse("{} trailing"));
  EXPECT_FALSE(Parse("\"\xff\""));  // invalid UTF-8
  // Exactly kMaxDepth levels are still accepted; the limit refuses only what goes beyond.
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  // Deep enough to exhaust the stack of a recursive parser that checked the depth only afterwards.
  auto deep = Parse(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid JSON: nesting deeper than 64");
}

TEST(Parse, KeepsNegativeZero) {
  // Every literal of negative zero is the double -0 (its sign survives), the
  // sign of an exponent is no number of its own, and strings are left alone.
  auto v = Parse(R"([-0, -0.0, -0e0, -0 ,0, 1e-0, 2E-0, -0e-0, "-0", "\"-0", {"a":-0}])");
  ASSERT_TRUE(v) << v.error().message();
  Writer plain;
  WriteValue(plain, *v);
  EXPECT_EQ(plain.str(), R"([-0,-0,-0,-0,0,1,2,-0,"-0","\"-0",{"a":-0}])");
  // An integer has no negative zero, so the literal -0 is held as a double, while the plain 0 at
  // index 4 stays an integer.
  EXPECT_TRUE((*v)[0].is_number_float());
  EXPECT_TRUE(std::signbit((*v)[0].get<double>()));
  EXPECT_TRUE((*v)[4].is_number_integer());

  // Errors still point into the text as sent.
  auto bad = Parse("[-0, -0, x]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), Parse(std::string("[-0, -0, x]")).error().message());
  // The x is the tenth character of the text. Had each -0 been lengthened to -0.0 before parsing,
  // the reported column would be off by two for each.
  EXPECT_NE(bad.error().message().find("column 10"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(Parse("-01"));
  EXPECT_FALSE(Parse("-0."));

  // An integer field takes -0 as 0, as it takes 0.
  auto r = Decode<Rec>(R"({"count":-0,"small":-0})");
  // As -0 is held as a double, integer fields must accept this one value although they refuse 1.0.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->small, 0);
}

TEST(WriteValue, PlainKeepsIntegersCanonicalUsesDoubles) {
  auto v = Parse(R"({"b":9007199254740993,"a":[1.5,true,null,"x"]})");
  ASSERT_TRUE(v);
  Writer plain;
  WriteValue(plain, *v);
  EXPECT_EQ(plain.str(), R"({"a":[1.5,true,null,"x"],"b":9007199254740993})");
  Writer canon(Writer::Mode::kCanonical);
  WriteValue(canon, *v);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  EXPECT_EQ(canon.str(), R"({"a":[1.5,true,null,"x"],"b":9007199254740992})");
}

}  // namespace
}  // namespace kovrin::json
