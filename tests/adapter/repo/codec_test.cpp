#include "adapter/repo/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::adapter::repo::internal {
namespace {

// The quick reader of stored lists must give what the general JSON reader
// gives, for the form our writer stores and for any other.
TEST(StoredLists, QuickAndGeneralReadersAgree) {
  struct Strings {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Strings> strings = {
      {"null", {}},
      {"[]", {}},
      {R"(["a"])", {"a"}},
      {R"(["dev-1","Zoë","東京"])", {"dev-1", "Zoë", "東京"}},
      {R"(["\u003cb\u003e","x\"y"])", {"<b>", "x\"y"}},  // escapes: general reader
      {R"([ "a" , "b" ])", {"a", "b"}},  // spacing: general reader
      {R"(["a",1])", {}},  // not all texts
      {R"(["a",])", {}},
      {R"(["a")", {}},
      {"[\"a\xff\"]", {}},  // invalid UTF-8
      {"[\"tab\there\"]", {}},  // raw control character
      {"", {}},
      {"{}", {}},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeList<std::string>(c.text), c.want);
    const std::string written = EncodeList(c.want);
    EXPECT_EQ(DecodeList<std::string>(written), c.want);
  }

  struct Ints {
    std::string text;
    std::vector<int> want;
  };
  const std::vector<Ints> ints = {
      {"[22,2222]", {22, 2222}}, {"[-1,0]", {-1, 0}}, {"[022]", {}}, {"[1e2]", {}},
      {"[99999999999]", {}},     {"[22,]", {}},       {"[ 22 ]", {22}}, {"null", {}},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeList<int>(c.text), c.want);
  }
}

}  // namespace
}  // namespace kovrin::adapter::repo::internal
