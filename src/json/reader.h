// Reading JSON from outside into records.
//
// Documents are parsed into nlohmann::json values (the parsed-value
// container); records pull their members out with an ObjectReader, which
// matches member names without regard to case (an exact match wins) and
// ignores members it is not asked for. A member holding null leaves the field
// as it was. Records take part by a free function found by argument-dependent
// lookup:
//   void ReadJSON(json::ObjectReader& r, MyRecord& out);
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "json/writer.h"

namespace kovrin::json {

using Value = nlohmann::json;

// Deepest nesting accepted from outside; deeper documents are refused.
constexpr int kMaxDepth = 64;

// Parses one JSON document (surrounding white space allowed, nothing after
// it). Integer literals stay integers, except -0, which is the double
// negative zero, so that a value written canonically (every number through a
// double) gives the bytes its text gives. Errors: "invalid JSON: ..." or
// "invalid JSON: nesting deeper than 64".
Result<Value> Parse(std::string_view text);

class ObjectReader;

template <class T>
concept JSONReadable = requires(ObjectReader& r, T& v) { ReadJSON(r, v); };

class ObjectReader {
 public:
  // `v` must outlive the reader. A value that is not an object (or null) makes
  // every Field a no-op and status() an error.
  explicit ObjectReader(const Value& v, std::string path = "");

  // The member matching `key`, or nullptr.
  const Value* Find(std::string_view key) const;

  template <class T>
  void Field(std::string_view key, T& out) {
    const Value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    Read(*v, out, key);
  }

  // First failure, if any.
  Status status() const;
  bool ok() const { return !error_.has_value(); }
  void Fail(std::string message);

  // Typed conversions of one value; on a mismatch the reader records an error
  // and leaves `out` unchanged. Integers take integer literals only (and -0).
  void Read(const Value& v, std::string& out, std::string_view key);
  void Read(const Value& v, bool& out, std::string_view key);
  void Read(const Value& v, int64_t& out, std::string_view key);
  void Read(const Value& v, int& out, std::string_view key);
  void Read(const Value& v, double& out, std::string_view key);
  void Read(const Value& v, base::Bytes& out, std::string_view key);
  void Read(const Value& v, base::Time& out, std::string_view key);
  template <class T>
  void Read(const Value& v, std::optional<T>& out, std::string_view key) {
    T tmp{};
    const bool before = ok();
    Read(v, tmp, key);
    if (ok() || !before) out = std::move(tmp);
  }
  template <class T>
  void Read(const Value& v, std::vector<T>& out, std::string_view key) {
    if (!v.is_array()) {
      Mismatch(v, key, "array");
      return;
    }
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (const Value& e : v) {
      T item{};
      if (!e.is_null()) Read(e, item, key);
      if (!ok()) return;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
  }
  template <class T>
  void Read(const Value& v, std::map<std::string, T>& out, std::string_view key) {
    if (!v.is_object()) {
      Mismatch(v, key, "object");
      return;
    }
    std::map<std::string, T> tmp;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      if (!it.value().is_null()) Read(it.value(), item, key);
      if (!ok()) return;
      tmp[it.key()] = std::move(item);
    }
    out = std::move(tmp);
  }
  template <JSONReadable T>
  void Read(const Value& v, T& out, std::string_view key) {
    ObjectReader sub(v, Path(key));
    ReadJSON(sub, out);
    if (!sub.ok()) error_ = sub.error_;
  }
  template <class T>
  void Read(const Value& v, std::shared_ptr<T>& out, std::string_view key) {
    auto tmp = std::make_shared<T>();
    Read(v, *tmp, key);
    if (ok()) out = std::move(tmp);
  }

 private:
  void Mismatch(const Value& v, std::string_view key, std::string_view want);
  std::string Path(std::string_view key) const;

  const Value* v_;
  std::string path_;
  std::optional<std::string> error_;
};

// Reads a record from a parsed value.
template <JSONReadable T>
Status Decode(const Value& v, T& out) {
  ObjectReader r(v);
  ReadJSON(r, out);
  return r.status();
}

// Parses and reads a record.
template <JSONReadable T>
Result<T> Decode(std::string_view text) {
  auto v = Parse(text);
  if (!v) return v.error();
  T out{};
  if (auto st = Decode(*v, out); !st) return st.error();
  return out;
}

// Writes a parsed value: object members in byte order of their names,
// integers as integers (plain mode) and every number through a double
// (canonical mode).
void WriteValue(Writer& w, const Value& v);

}  // namespace kovrin::json
