// The JSON writer for everything the gateway writes, and the canonical form
// over which it signs.
//
// Plain mode writes compact JSON in the order the caller gives: strings
// escaped HTML-safe ("<", ">", "&", U+2028, U+2029 as \u escapes, invalid
// UTF-8 bytes as \ufffd), byte strings as standard Base64, times as RFC 3339
// with up to nine fraction digits, floating-point numbers in their shortest
// round-trip form (exponent form below 1e-6 and from 1e21 on).
//
// Canonical mode writes the same value as if it had been written in plain
// mode, read back as a generic value and written again: every number through
// a double, object members sorted by the bytes of their names at every depth,
// invalid UTF-8 as the raw bytes of U+FFFD, and, when asked, one top-level
// member dropped.
//
// Records take part by a free function found by argument-dependent lookup:
//   void WriteJSON(json::Writer& w, const MyRecord& r);
// Writers are not thread-safe; use one per document.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace kovrin::json {

class Writer;

template <class T>
concept JSONWritable = requires(Writer& w, const T& v) { WriteJSON(w, v); };

class Writer {
 public:
  enum class Mode { kPlain, kCanonical };
  explicit Writer(Mode mode = Mode::kPlain) : mode_(mode) {}

  // Canonical mode: leave out the top-level member of this name.
  void DropTopLevelMember(std::string_view name) { drop_top_level_ = std::string(name); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Standard Base64 text; an empty byte string is written as null.
  void Bytes(base::ByteView b);
  void Time(const base::Time& t);
  // A complete JSON value written elsewhere by a plain-mode writer. Plain mode
  // only: the canonical form has to see every member.
  void Raw(std::string_view json_text);

  // Values by type.
  void Write(std::string_view s) { String(s); }
  void Write(const std::string& s) { String(s); }
  void Write(const char* s) { String(s); }
  void Write(bool v) { Bool(v); }
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  void Write(I v) { Int(v); }
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  void Write(I v) { Uint(v); }
  void Write(double v) { Double(v); }
  void Write(const base::Bytes& b) { Bytes(b); }
  void Write(const base::Time& t) { Time(t); }
  template <class T>
  void Write(const std::optional<T>& v) {
    if (v) Write(*v); else Null();
  }
  template <class T>
  void Write(const std::shared_ptr<T>& p) {
    if (p) Write(*p); else Null();
  }
  // A list that was never filled is null, as a missing list; use
  // FieldArray() where the empty list must read as [].
  template <class T>
  void Write(const std::vector<T>& v) {
    if (v.empty()) {
      Null();
      return;
    }
    WriteArray(v);
  }
  template <class T>
  void WriteArray(const std::vector<T>& v) {
    BeginArray();
    for (const auto& e : v) Write(e);
    EndArray();
  }
  // A dictionary: members in the byte order of their keys.
  template <class T>
  void Write(const std::map<std::string, T>& m) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      Write(v);
    }
    EndObject();
  }
  template <JSONWritable T>
  void Write(const T& v) {
    WriteJSON(*this, v);
  }

  // Members.
  template <class T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Write(v);
  }
  // Left out when the value is empty: "" for text, no bytes, no entries, 0,
  // false, or an absent optional.
  template <class T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Field(key, v);
  }
  // A list written as [] when empty.
  template <class T>
  void FieldArray(std::string_view key, const std::vector<T>& v) {
    Key(key);
    WriteArray(v);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  template <class T>
  static bool IsEmpty(const T& v) {
    if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else if constexpr (requires { v.has_value(); }) {
      return !v.has_value();
    } else if constexpr (std::is_arithmetic_v<T>) {
      return v == T{};
    } else {
      static_assert(sizeof(T) == 0, "no empty form for this type");
    }
  }

  struct Member {
    std::string key;  // raw name bytes, for sorting
    size_t begin = 0;  // start of the escaped name in out_
    size_t end = 0;  // end of the member's value in out_
  };
  struct Frame {
    bool object = false;
    bool first = true;
    size_t start = 0;  // offset of "{" in out_ (canonical objects)
    std::vector<Member> members;  // canonical objects only
  };

  void BeforeValue();
  void CloseMember();
  void AppendNumber(double v);
  void AppendEscaped(std::string_view s);

  Mode mode_;
  std::string drop_top_level_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Writes `v` in plain mode.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

// Escapes `s` into a JSON string literal, quotes included (plain mode rules).
std::string QuoteString(std::string_view s);
// The same literal appended to `out`: what Writer::String writes in plain mode.
void AppendQuoted(std::string& out, std::string_view s);
// The same literal written at `out`, which must have room for
// QuotedRoom(s.size()) bytes; returns the end of what was written.
char* QuoteInto(char* out, std::string_view s);
// The most bytes the literal of a string of `n` bytes takes: every byte
// escaped as "\u00XX", and the quotes.
constexpr size_t QuotedRoom(size_t n) { return 6 * n + 2; }

// Formats a double as the writer does (shortest round trip, Go's exponent
// thresholds); non-finite values give "null".
std::string FormatNumber(double v);

}  // namespace kovrin::json
