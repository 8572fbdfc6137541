#include "adapter/httpapi/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::adapter::httpapi::detail {
namespace {

// The head line the answer writes for one field value.
std::string FieldLine(const std::string& value) {
  Response res;
  res.headers.Add("X-V", value);
  Answer a;
  SerializeResponse(res, false, false, a);
  const size_t at = a.bytes.find("\r\nX-V: ");
  EXPECT_NE(at, std::string::npos) << a.bytes;
  const size_t from = at + 7;
  return a.bytes.substr(from, a.bytes.find("\r\n", from) - from);
}

// CR, LF and NUL become blanks wherever they stand in values of any length;
// every other byte, the other control bytes among them, is written as it is.
TEST(SerializeResponse, LineBreaksInValuesBecomeBlanksAnywhere) {
  for (char bad : {'\r', '\n', '\0'}) {
    for (size_t len = 1; len <= 24; ++len) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string value(len, 'v');
        value[pos] = bad;
        std::string want = value;
        want[pos] = ' ';
        ASSERT_EQ(FieldLine(value), want) << static_cast<int>(bad) << " at " << pos << " of " << len;
      }
    }
  }
  const std::string kept = std::string("\t\x01\x0b\x0c\x0e\x0f\x1f\x7f\x80\xff", 10) + "0123456789";
  EXPECT_EQ(FieldLine(kept), kept);
  EXPECT_EQ(FieldLine(kept + "\r\n" + kept), kept + "  " + kept);
}

}  // namespace
}  // namespace kovrin::adapter::httpapi::detail
