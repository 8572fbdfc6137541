// A Redis reply as our own value: nil, integer, string (bulk), array, status
// or error. Plain value type; copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovrin::redis {

class Reply {
 public:
  enum class Type { kNil, kInteger, kString, kArray, kStatus, kError };

  // The nil reply (a missing key, a refused EXEC, a BLPOP that timed out).
  Reply() = default;

  static Reply Integer(int64_t v);
  static Reply String(std::string s);
  static Reply Status(std::string s);
  static Reply Error(std::string s);
  static Reply Array(std::vector<Reply> elements);

  Type type() const { return type_; }
  bool IsNil() const { return type_ == Type::kNil; }
  bool IsInteger() const { return type_ == Type::kInteger; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsStatus() const { return type_ == Type::kStatus; }
  bool IsError() const { return type_ == Type::kError; }

  // The value of an integer reply; 0 for any other type.
  int64_t integer() const { return integer_; }
  // The bytes of a string reply, the text of a status or error reply; empty
  // for any other type.
  const std::string& str() const { return str_; }
  std::string&& take_str() && { return std::move(str_); }
  // The elements of an array reply; empty for any other type.
  const std::vector<Reply>& elements() const { return elements_; }
  std::vector<Reply>& elements() { return elements_; }

  bool operator==(const Reply&) const = default;

 private:
  Type type_ = Type::kNil;
  int64_t integer_ = 0;
  std::string str_;
  std::vector<Reply> elements_;
};

// "nil", "(integer) 3", "\"bytes\"" (Go-quoted), "OK", "(error) ERR ...",
// "[a, b]": for test failure messages and debugging, never for logs of
// values that may be secret.
std::string DebugString(const Reply& r);

}  // namespace kovrin::redis
