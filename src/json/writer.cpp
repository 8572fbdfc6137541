/*
 * Builds JSON by appending to one string, either in the caller's order or in canonical form. Each
 * value call first goes through BeforeValue, which uses the top of the frame stack to decide on a
 * comma; Key writes its own comma and marks that a value is due. In canonical mode Key and
 * CloseMember also note where each member begins and ends in the output, and EndObject uses those
 * offsets to put the members in sorted order. Begin and End calls must pair up, and a value inside
 * an object needs a Key before it.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "base/strings.h"

namespace kovrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escape in a string: everything from the space
// on except '"', '\\', '<', '>' and '&'. A table, as every byte of every
// string the gateway writes (each log line among them) is looked up here.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> t{};
  // Entries from 0x80 on stay false, which sends those bytes to the UTF-8 decoding in Escape.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

void AppendNumberTo(std::string& out, double v) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is below 1e-6 too and has to be kept out of the exponent form by name.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest round-trip digits come from the scientific form; the fixed
  // form is built from them (std::to_chars' own fixed form would print
  // 2^64 as 18446744073709551616 where the shortest digits give ...552000).
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, since positive ones start at 21.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // "1e-07" -> "1e-7"
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const std::string_view sci(buf, n);
  const size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int e10 = 0;
  // from_chars takes a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + n, e10);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.d1d2d3... * 10^(e10 + 1)
  const int point = e10 + 1;
  // 0.00012 comes as "1.2e-04": the digits are "12" and point is -3, giving "0." then "000" then
  // "12".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 100 comes as "1e+02": one digit and point 3, so two zeros are added. Zero has digit "0" and
    // point 1 and gives "0", or "-0" with its sign.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 1234.5 comes as "1.2345e+03": point is 4, so "1234", the dot and "5".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

// The length of the run of safe bytes at the front of `s`.
size_t SafePrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte below 0x20 or from 0x80 on (negative as
  // a signed byte) or one of the five escaped characters ends the run.
  if (n < 16) {
    while (i < n && kSafe[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Loads whole blocks only, so no byte past the end is read; the table loop below takes the last
  // bytes, fewer than sixteen.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    // The mask has one bit per byte, the lowest for the first. A quote at index 5 of the second
    // block gives mask 0x20 and the result 16 + 5 = 21.
    if (const int mask = _mm_movemask_epi8(bad); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && kSafe[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Where an escaped string goes: a std::string, or (Raw) a buffer with room
// enough, written through a cursor.
struct StringOut {
  std::string& s;
  void Put(char c) { s.push_back(c); }
  void Put(const char* p, size_t n) { s.append(p, n); }
};
// No Put checks for room, so the buffer must be large enough before the first write.
struct RawOut {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(const char* from, size_t n) {
    std::memcpy(p, from, n);
    p += n;
  }
};

template <class Out>
void Escape(Out& out, std::string_view s, bool canonical) {
  const size_t n = s.size();
  size_t i = SafePrefix(s);
  out.Put('"');
  if (i == n) {  // most strings: nothing to escape
    out.Put(s.data(), n);
    out.Put('"');
    return;
  }
  size_t start = 0;
  auto put = [&](std::string_view text) { out.Put(text.data(), text.size()); };
  while (i < n) {
    i += SafePrefix(s.substr(i));
    if (i == n) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.Put(s.data() + start, i - start);
      switch (b) {
        case '\\': put("\\\\"); break;
        case '"': put("\\\""); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          put("\\u00");
          out.Put(kHex[b >> 4]);
          out.Put(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s.substr(i, std::min<size_t>(4, n - i)));
    // The length tells a byte that cannot be decoded from a U+FFFD really present in the text,
    // which takes three bytes and is copied as it stands. Just one byte is skipped, so decoding
    // resumes at the next.
    if (r.cp == base::kRuneError && r.len == 1) {
      out.Put(s.data() + start, i - start);
      put(canonical ? "\xEF\xBF\xBD" : "\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.Put(s.data() + start, i - start);
      put(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.len;
      start = i;
      continue;
    }
    // Any other character stays in the pending run unchanged.
    i += r.len;
  }
  out.Put(s.data() + start, n - start);
  out.Put('"');
}

void AppendEscapedTo(std::string& out, std::string_view s, bool canonical) {
  StringOut o{out};
  Escape(o, s, canonical);
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendEscapedTo(out, s, false);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { AppendEscapedTo(out, s, false); }

// Adds no terminating zero; the returned pointer is one past the closing quote.
char* QuoteInto(char* out, std::string_view s) {
  RawOut o{out};
  Escape(o, s, false);
  return o.p;
}

std::string FormatNumber(double v) {
  std::string out;
  AppendNumberTo(out, v);
  return out;
}

void Writer::AppendNumber(double v) { AppendNumberTo(out_, v); }
void Writer::AppendEscaped(std::string_view s) { AppendEscapedTo(out_, s, mode_ == Mode::kCanonical); }

// After a key the comma is already written, so only the flag is cleared. In an array each element
// but the first gets a comma, and at the top level nothing is added.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    KOVRIN_CHECK(!f.object);  // a value inside an object needs a Key first
    if (!f.first) out_.push_back(',');
    f.first = false;
  }
}

// Must run before the next comma or closing brace is written, so that the member's range holds
// neither.
void Writer::CloseMember() {
  Frame& f = stack_.back();
  if (mode_ == Mode::kCanonical && !f.members.empty()) f.members.back().end = out_.size();
}

void Writer::Key(std::string_view key) {
  KOVRIN_CHECK(!stack_.empty() && stack_.back().object && !after_key_);
  Frame& f = stack_.back();
  CloseMember();
  if (!f.first) out_.push_back(',');
  f.first = false;
  if (mode_ == Mode::kCanonical) {
    // Begins after the comma. The raw name is kept because escaping changes the order: "<" sorts
    // before "A", but its escaped form starts with a backslash, which sorts after it.
    f.members.push_back(Member{std::string(key), out_.size(), 0});
  }
  AppendEscaped(key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  Frame f;
  f.object = true;
  // Taken after BeforeValue, so that a comma written there stays outside the object.
  f.start = out_.size();
  stack_.push_back(std::move(f));
  out_.push_back('{');
}

// In canonical mode {"b":1,"a":2} has the ranges 1 to 6 for "b" and 7 to 12 for "a"; they are
// copied in sorted order with new commas, giving {"a":2,"b":1}. Nested objects are closed first,
// so their text is already sorted when it is copied.
void Writer::EndObject() {
  KOVRIN_CHECK(!stack_.empty() && stack_.back().object && !after_key_);
  CloseMember();
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (mode_ != Mode::kCanonical) {
    out_.push_back('}');
    return;
  }
  // Re-emit the members in byte order of their names, dropping the top-level
  // member that must not be covered.
  const bool top = stack_.empty();
  std::vector<const Member*> order;
  order.reserve(f.members.size());
  for (const Member& m : f.members) {
    if (top && !drop_top_level_.empty() && m.key == drop_top_level_) continue;
    order.push_back(&m);
  }
  // Names compare as unsigned bytes, and members with equal names keep the order they were written
  // in.
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  std::string body;
  body.reserve(out_.size() - f.start + 1);
  body.push_back('{');
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append(out_, order[i]->begin, order[i]->end - order[i]->begin);
  }
  body.push_back('}');
  // The old text may be cut only now, as the ranges above point into it. Offsets held by enclosing
  // frames lie before this start and stay valid.
  out_.resize(f.start);
  out_ += body;
}

void Writer::BeginArray() {
  BeforeValue();
  Frame f;
  f.object = false;
  stack_.push_back(std::move(f));
  out_.push_back('[');
}

// No pending key needs checking: BeginArray clears the flag, and Key refuses to run with an array
// on top.
void Writer::EndArray() {
  KOVRIN_CHECK(!stack_.empty() && !stack_.back().object);
  stack_.pop_back();
  out_.push_back(']');
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendEscaped(s);
}

// Canonical mode rounds through a double, so 9007199254740993 comes out as 9007199254740992; plain
// mode writes every digit. The longest 64-bit integer takes 20 characters, which fits the buffer.
void Writer::Int(int64_t v) {
  BeforeValue();
  if (mode_ == Mode::kCanonical) {
    AppendNumber(static_cast<double>(v));
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  if (mode_ == Mode::kCanonical) {
    AppendNumber(static_cast<double>(v));
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double v) {
  BeforeValue();
  AppendNumber(v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bytes(base::ByteView b) {
  BeforeValue();
  if (b.empty()) {
    out_ += "null";
    return;
  }
  out_.push_back('"');
  // The Base64 alphabet holds nothing that needs escaping, so the text goes straight between the
  // quotes.
  base::Base64Append(out_, b);
  out_.push_back('"');
}

void Writer::Time(const base::Time& t) {
  BeforeValue();
  out_.push_back('"');
  t.AppendRFC3339Nano(out_);
  out_.push_back('"');
}

void Writer::Raw(std::string_view json_text) {
  KOVRIN_CHECK(mode_ == Mode::kPlain);
  // The text is appended unparsed, but still gets its comma or uses up the pending key like any
  // other value.
  BeforeValue();
  out_.append(json_text);
}

}  // namespace kovrin::json
