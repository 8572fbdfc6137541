// The server's reading of a connection's bytes (request heads, bodies,
// chunked framing, trailers, pipelining) on arbitrary input. Beyond crashes
// and sanitizer reports it checks that the limits hold, and that the outcome
// does not depend on how the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter/httpapi/framing.h"

namespace {

using kovrin::adapter::httpapi::FrameRequests;
using kovrin::adapter::httpapi::FramingEvent;
using kovrin::adapter::httpapi::FramingOptions;
using kovrin::adapter::httpapi::FramingResult;

// Small limits, so that inputs reach them.
constexpr size_t kMaxHeader = 2048;
constexpr size_t kMaxBody = 4096;

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckLimits(const FramingResult& r) {
  for (const auto& e : r.events) {
    if (e.kind != FramingEvent::Kind::kRequest) continue;
    size_t head = 0;
    for (const auto& [name, value] : e.request.headers) head += name.size() + value.size();
    Require(head <= kMaxHeader);
    Require(e.request.body.size() <= kMaxBody);
  }
}

bool SameEvent(const FramingEvent& x, const FramingEvent& y) {
  if (x.kind != y.kind || x.status != y.status || x.body != y.body) return false;
  const auto& p = x.request;
  const auto& q = y.request;
  if (p.method != q.method || p.target != q.target || p.body != q.body || p.version != q.version) return false;
  if (p.headers.size() != q.headers.size()) return false;
  for (auto i = p.headers.begin(), j = q.headers.begin(); i != p.headers.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  return true;
}

bool SameOutcome(const FramingResult& a, const FramingResult& b) {
  if (a.events.size() != b.events.size() || a.closed != b.closed || a.pending != b.pending) return false;
  for (size_t i = 0; i < a.events.size(); ++i) {
    if (!SameEvent(a.events[i], b.events[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FramingOptions o;
  o.max_header_bytes = kMaxHeader;
  o.max_body_bytes = kMaxBody;
  const FramingResult whole = FrameRequests(bytes, o);
  CheckLimits(whole);
  // The same bytes in reads of a few bytes each, the size taken from the
  // input so that every split gets tried.
  o.read_size = 1 + (size > 0 ? data[0] % 16 : 0);
  const FramingResult split = FrameRequests(bytes, o);
  CheckLimits(split);
  Require(SameOutcome(whole, split));
  return 0;
}
