// Stored forms shared by the record tables: times as RFC 3339 text, flags as
// integers, lists as JSON text, and a reader of one result row column by
// column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// null and [] both give the empty list, and so does text that does not decode.
template <class T>
std::vector<T> DecodeList(std::string_view text) {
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
