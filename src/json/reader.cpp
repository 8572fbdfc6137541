/*
 * Turns JSON text into parsed values, copies their members into typed fields, and writes parsed
 * values back out. Parse first rewrites negative zeros, then runs the nlohmann parser with a
 * callback that watches the nesting depth. An ObjectReader looks a member up by name and hands it
 * to the Read overload for the field's type. Failures do not throw: the first one is kept in the
 * reader and later ones are dropped, so a record can read its fields in a row and check the status
 * once at the end.
 */
#include "json/reader.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/strings.h"

namespace kovrin::json {

namespace {

// The parser reads the integer literal -0 as the integer 0 and loses its
// sign, where a reading of numbers as doubles keeps negative zero (and the
// canonical form writes it as "-0"). Such literals are rewritten as "-0.0"
// first: outside strings, where a number starts (not the sign of an
// exponent, "1e-0"), and where the literal ends right after the zero. Empty
// when nothing needs rewriting.
std::string KeepNegativeZero(std::string_view text) {
  std::string out;
  if (text.find("-0") == std::string_view::npos) return out;
  bool in_string = false;
  bool escaped = false;
  // Everything before this offset is already in the output. A rewrite moves it to at least 2, so 0
  // after the loop means nothing was rewritten.
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped unseen, so an escaped quote does not end the string
      // and an escaped backslash does not escape what follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    // Without this test "1e-0" would become "1e-0.0", which is not a JSON number.
    if (i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E')) continue;
    const size_t next = i + 2;
    // "-0.5" and "-0e1" are doubles already. "-01" is left alone so that the parser refuses it;
    // with ".0" put in, it would turn into the valid number "-0.01".
    if (next < text.size() && std::string_view("0123456789.eE").find(text[next]) != std::string_view::npos) continue;
    // For "[1,-0]" the minus is at 3 and next is 5: "[1,-0" is copied, ".0" added, and the final
    // "]" follows after the loop.
    out.append(text.substr(copied, next - copied));
    out += ".0";
    copied = next;
  }
  if (copied == 0) return std::string();
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  bool too_deep = false;
  // Once the limit is passed the flag stays set, and each later event is refused too, so the
  // parser keeps no more values.
  Value::parser_callback_t cb = [&too_deep](int depth, Value::parse_event_t, Value&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  const std::string rewritten = KeepNegativeZero(text);
  // The view may point into the rewritten string, which therefore has to live until the parse is
  // done.
  const std::string_view input = rewritten.empty() ? text : std::string_view(rewritten);
  Value v = Value::parse(input.begin(), input.end(), cb, /*allow_exceptions=*/false);
  // Tested before the discarded check: the second parse below has no depth callback and would find
  // nothing wrong with text that is merely too deep.
  if (too_deep) return Error(StrCat("invalid JSON: nesting deeper than ", kMaxDepth));
  if (v.is_discarded()) {
    // Parse the text as sent once more with exceptions to get the parser's
    // description (its positions are those of the text as sent).
    try {
      Value unused = Value::parse(text.begin(), text.end());
      (void)unused;
    } catch (const Value::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Error("invalid JSON: " + what);
    }
    return Error("invalid JSON");
  }
  return v;
}

// A null passes without error and then acts as an object with no members, as Find returns nullptr
// for it.
ObjectReader::ObjectReader(const Value& v, std::string path) : v_(&v), path_(std::move(path)) {
  if (!v.is_object() && !v.is_null()) {
    Mismatch(v, "", "object");
  }
}

// Without an exact match the members are scanned in byte order and the first one equal but for
// case wins: asked for "name", an object with "Name" and "NAME" gives "NAME". The pointer leads
// into the value being read, not to a copy.
const Value* ObjectReader::Find(std::string_view key) const {
  if (!v_->is_object()) return nullptr;
  if (auto it = v_->find(key); it != v_->end()) return &it.value();
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status ObjectReader::status() const {
  if (error_) return Error(*error_);
  return Ok();
}

void ObjectReader::Fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

// Joins names with dots for messages: key "id" in a reader at "user" gives "user.id". An empty key
// stands for the reader's own value.
std::string ObjectReader::Path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  if (key.empty()) return path_;
  return path_ + "." + std::string(key);
}

void ObjectReader::Mismatch(const Value& v, std::string_view key, std::string_view want) {
  const char* got = "value";
  switch (v.type()) {
    case Value::value_t::string: got = "string"; break;
    case Value::value_t::boolean: got = "bool"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: got = "number"; break;
    case Value::value_t::array: got = "array"; break;
    case Value::value_t::object: got = "object"; break;
    default: break;
  }
  const std::string where = Path(key);
  if (where.empty()) {
    Fail(StrCat("json: cannot unmarshal ", got, " into a value of type ", want));
  } else {
    Fail(StrCat("json: cannot unmarshal ", got, " into field ", where, " of type ", want));
  }
}

void ObjectReader::Read(const Value& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return Mismatch(v, key, "string");
  out = v.get_ref<const std::string&>();
}

void ObjectReader::Read(const Value& v, bool& out, std::string_view key) {
  if (!v.is_boolean()) return Mismatch(v, key, "bool");
  out = v.get<bool>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, and
// is_number_integer is true of both, hence the extra test. 9223372036854775808 is one above
// INT64_MAX and ends in the mismatch, as does 5.0, which is a double.
void ObjectReader::Read(const Value& v, int64_t& out, std::string_view key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
    out = 0;  // the literal -0, which Parse keeps as negative zero
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    Mismatch(v, key, "int64");
  }
}

// Goes through the int64 overload first, so a string is reported as not fitting int64, while
// 3000000000 passes there and is refused here as not fitting int.
void ObjectReader::Read(const Value& v, int& out, std::string_view key) {
  int64_t wide = 0;
  const bool before = ok();
  Read(v, wide, key);
  if (!ok() && before) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Mismatch(v, key, "int");
  }
  out = static_cast<int>(wide);
}

// Integers are accepted as well, and above 2^53 they may round: 9007199254740993 is read as
// 9007199254740992.
void ObjectReader::Read(const Value& v, double& out, std::string_view key) {
  if (!v.is_number()) return Mismatch(v, key, "number");
  out = v.get<double>();
}

void ObjectReader::Read(const Value& v, base::Bytes& out, std::string_view key) {
  if (!v.is_string()) return Mismatch(v, key, "bytes");
  auto b = base::Base64Decode(v.get_ref<const std::string&>());
  // The JSON type was right and the content was not, so the decoder's own message is reported
  // instead of a type mismatch.
  if (!b) return Fail(StrCat("json: field ", Path(key), ": ", b.error().message()));
  out = std::move(*b);
}

void ObjectReader::Read(const Value& v, base::Time& out, std::string_view key) {
  if (!v.is_string()) return Mismatch(v, key, "time");
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(StrCat("json: field ", Path(key), ": ", t.error().message()));
  out = *t;
}

// Calls itself once per nesting level. Signed and unsigned integers go to different writer calls,
// so values above INT64_MAX keep their digits in plain mode.
void WriteValue(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      // nlohmann keeps members in a std::map: already in byte order.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteValue(w, it.value());
      }
      w.EndObject();
      return;
    case Value::value_t::array:
      w.BeginArray();
      for (const Value& e : v) WriteValue(w, e);
      w.EndArray();
      return;
    case Value::value_t::string: w.String(v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: w.Bool(v.get<bool>()); return;
    case Value::value_t::number_integer: w.Int(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); return;
    case Value::value_t::number_float: w.Double(v.get<double>()); return;
    default: w.Null(); return;
  }
}

}  // namespace kovrin::json
