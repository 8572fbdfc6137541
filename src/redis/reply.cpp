/*
 * Each factory starts from a nil reply and sets the type and the one field that type uses, leaving
 * the others at 0 or empty, which the accessors and the defaulted equality rely on; DebugString
 * turns the result into text.
 */
#include "redis/reply.h"

#include "base/strings.h"

namespace kovrin::redis {

Reply Reply::Integer(int64_t v) {
  Reply r;
  r.type_ = Type::kInteger;
  r.integer_ = v;
  return r;
}

Reply Reply::String(std::string s) {
  Reply r;
  r.type_ = Type::kString;
  r.str_ = std::move(s);
  return r;
}

Reply Reply::Status(std::string s) {
  Reply r;
  r.type_ = Type::kStatus;
  r.str_ = std::move(s);
  return r;
}

Reply Reply::Error(std::string s) {
  Reply r;
  r.type_ = Type::kError;
  r.str_ = std::move(s);
  return r;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply r;
  r.type_ = Type::kArray;
  r.elements_ = std::move(elements);
  return r;
}

std::string DebugString(const Reply& r) {
  switch (r.type()) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kInteger:
      return StrCat("(integer) ", r.integer());
    case Reply::Type::kString:
      // Quoting keeps a string holding nil apart from the nil reply.
      return Quote(r.str());
    case Reply::Type::kStatus:
      return r.str();
    case Reply::Type::kError:
      return StrCat("(error) ", r.str());
    case Reply::Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < r.elements().size(); ++i) {
        if (i > 0) out += ", ";
        // Recurses for nested arrays: integer 3 followed by nil gives [(integer) 3, nil].
        out += DebugString(r.elements()[i]);
      }
      out += "]";
      return out;
    }
  }
  return "?";
}

}  // namespace kovrin::redis
