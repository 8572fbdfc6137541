/*
 * Decodes stored text into times and lists. The list side is a strict scanner driven by ScanList,
 * where nullopt means "not the compact form" and sends DecodeList to the general JSON parser.
 * Refusing valid JSON therefore costs only time, while accepting a form the parser reads
 * differently would change results.
 */
#include "adapter/repo/codec.h"

#include <charconv>

#include "base/strings.h"

namespace kovrin::adapter::repo::internal {

Time DecodeTime(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  return t ? *t : Time();
}

std::optional<Time> DecodeOptTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool FastScanner::Eat(std::string_view token) {
  if (text_.substr(pos_, token.size()) != token) return false;
  pos_ += token.size();
  return true;
}

bool FastScanner::String(std::string& out) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  size_t end = pos_ + 1;
  for (; end < text_.size(); ++end) {
    const auto c = static_cast<unsigned char>(text_[end]);
    if (c == '"') break;
    // An escape would need decoding, so it is left to the general parser; `out` and the position
    // are still untouched here.
    if (c == '\\' || c < 0x20) return false;
  }
  if (end >= text_.size()) return false;
  const std::string_view s = text_.substr(pos_ + 1, end - pos_ - 1);
  if (!base::IsValidUTF8(s)) return false;
  out.assign(s);
  pos_ = end + 1;
  return true;
}

bool FastScanner::Int(int& out) {
  size_t end = pos_;
  if (end < text_.size() && text_[end] == '-') ++end;
  const size_t digits = end;
  while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
  // Accepts "0" and "-12" but refuses "-" and "007". A value too large for int is refused by
  // from_chars below.
  if (end == digits || (text_[digits] == '0' && end - digits > 1)) return false;
  if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
  auto [p, ec] = std::from_chars(text_.data() + pos_, text_.data() + end, out);
  if (ec != std::errc() || p != text_.data() + end) return false;
  pos_ = end;
  return true;
}

namespace {

template <class T, class Read>
std::optional<std::vector<T>> ScanList(std::string_view text, Read read) {
  std::vector<T> out;
  // Handled first because the loop below demands at least one element.
  if (text == "null" || text == "[]") return out;
  FastScanner sc(text);
  if (!sc.Eat("[")) return std::nullopt;
  do {
    T v{};
    if (!read(sc, v)) return std::nullopt;
    out.push_back(std::move(v));
  } while (sc.Eat(","));
  // "[1,2]" passes; "[1, 2]" already fails in the loop, as Int does not skip the space.
  if (!sc.Eat("]") || !sc.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace

// The pointer is unused; its type only selects the overload.
std::optional<std::vector<std::string>> FastList(std::string_view text, const std::string*) {
  return ScanList<std::string>(text, [](FastScanner& sc, std::string& v) { return sc.String(v); });
}

std::optional<std::vector<int>> FastList(std::string_view text, const int*) {
  return ScanList<int>(text, [](FastScanner& sc, int& v) { return sc.Int(v); });
}

}  // namespace kovrin::adapter::repo::internal
