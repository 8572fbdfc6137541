// Stored forms shared by the record tables: times as RFC 3339 text, flags as
// integers, lists as JSON text, and a reader of one result row column by
// column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "dbx/db.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::repo::internal {

// Whole seconds, in the offset the time carries.
inline std::string EncodeTime(const Time& t) { return t.RFC3339(); }
// Whole seconds in UTC ("Z"), so that text order is time order.
inline std::string EncodeTimeUTC(const Time& t) { return t.UTC().RFC3339(); }
// The empty text for an absent time.
inline std::string EncodeOptTime(const std::optional<Time>& t) { return t ? t->RFC3339() : std::string(); }
// Text that does not parse gives the zero time.
Time DecodeTime(std::string_view text);
// Empty or unparsable text gives no time.
std::optional<Time> DecodeOptTime(std::string_view text);

// The list as a JSON array; a list that was never filled is null.
template <class T>
std::string EncodeList(const std::vector<T>& list) {
  json::Writer w;
  w.Write(list);
  return w.Take();
}

// Reads JSON in exactly the compact form our writer produces, for the lists
// read at every start. Anything it does not expect makes a call fail, and the
// caller then takes the general parser, so the results never differ.
class FastScanner {
 public:
  explicit FastScanner(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  // Consumes `token` when the text continues with it.
  bool Eat(std::string_view token);
  // A string without escapes or control characters, in valid UTF-8.
  bool String(std::string& out);
  // A decimal integer without sign oddities, leading zeros, fraction or
  // exponent that fits the type.
  bool Int(int& out);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The fast forms of the two element types lists are made of; nullopt when
// the text is in any other form.
std::optional<std::vector<std::string>> FastList(std::string_view text, const std::string*);
std::optional<std::vector<int>> FastList(std::string_view text, const int*);

// null and [] both give the empty list, and so does text that does not decode.
template <class T>
std::vector<T> DecodeList(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int>) {
    if (auto fast = FastList(text, static_cast<const T*>(nullptr))) return std::move(*fast);
  }
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return {};
  static const json::Value kEmptyObject = json::Value::object();
  json::ObjectReader r(kEmptyObject);
  std::vector<T> out;
  r.Read(*v, out, "");
  if (!r.ok()) return {};
  return out;
}

// Reads the columns of a row from the first on. The first column that does
// not convert stops the reading; status() then names it.
class Columns {
 public:
  explicit Columns(const dbx::Row& row) : row_(row) {}

  Columns& Text(std::string& out) { return Get(out); }
  Columns& Blob(Bytes& out) { return Get(out); }  // NULL reads as empty
  Columns& Int(int64_t& out) { return Get(out); }
  Columns& Int(int& out) { return Get(out); }
  // Only 1 is true.
  Columns& Flag(bool& out) {
    int64_t v = 0;
    Get(v);
    out = v == 1;
    return *this;
  }
  Columns& TimeAt(Time& out) {
    std::string text;
    Get(text);
    out = DecodeTime(text);
    return *this;
  }
  Columns& OptTime(std::optional<Time>& out) {
    std::string text;
    Get(text);
    out = DecodeOptTime(text);
    return *this;
  }
  template <class T>
  Columns& List(std::vector<T>& out) {
    std::string text;
    Get(text);
    out = DecodeList<T>(text);
    return *this;
  }

  // A text column handed to `use` (when it reads).
  template <class F>
  Columns& Custom(F use) {
    std::string text;
    Get(text);
    if (st_) use(std::string_view(text));
    return *this;
  }

  const Status& status() const { return st_; }

 private:
  template <class T>
  Columns& Get(T& out) {
    if (st_) st_ = row_.Get(next_, out);
    ++next_;
    return *this;
  }

  const dbx::Row& row_;
  size_t next_ = 0;
  Status st_;
};

}  // namespace kovrin::adapter::repo::internal
