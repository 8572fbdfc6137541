// What every HTTP handler of the gateway shares: the one JSON writer of all
// answers, the access log with its trace id, panic recovery, the caller
// identity helpers, the request-signature verdict mark and the freshness test
// of signed Unix times.
//
// The server wraps its whole router as RequestLog(Recover(...)), outermost
// first, in front of the client and phone API's own middlewares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapter/httpapi/message.h"
#include "base/time.h"
#include "json/writer.h"
#include "logging/logging.h"

namespace kovrin::adapter::httpapi {

// A JSON dictionary built member by member, written with its keys in byte
// order (as Go writes a map). Values are encoded when set. A list member that
// was never filled (an empty std::vector of anything but bytes) is written as
// [] when the object is the top-level answer of WriteJSON, and as null when it
// is nested inside another value: only the top level is normalised.
class JSONObject {
 public:
  template <class T>
  JSONObject& Set(std::string key, const T& value) {
    json::Writer w;
    w.Write(value);
    members_[std::move(key)] = Member{w.Take(), IsUnfilledList(value)};
    return *this;
  }
  bool Has(std::string_view key) const { return members_.find(key) != members_.end(); }
  size_t size() const { return members_.size(); }

  // The document with never-filled list members written as [].
  std::string EncodeTopLevel() const;
  // As a nested value (lists that were never filled stay null).
  friend void WriteJSON(json::Writer& w, const JSONObject& o);

 private:
  template <class T>
  struct IsList : std::false_type {};
  template <class E, class A>
  struct IsList<std::vector<E, A>> : std::bool_constant<!std::is_same_v<E, uint8_t>> {};
  template <class T>
  static bool IsUnfilledList(const T& v) {
    if constexpr (IsList<T>::value) {
      return v.empty();
    } else {
      return false;
    }
  }
  struct Member {
    std::string json;
    bool unfilled_list = false;
  };
  std::map<std::string, Member, std::less<>> members_;
};

// An answer of status `status` whose body is `value` as one JSON document and
// a line feed, with "Content-Type: application/json". Records are written by
// their WriteJSON (a list member keeps the record's own form); a JSONObject
// has its never-filled top-level lists written as [].
template <class T>
Response WriteJSON(int status, const T& value);
Response WriteJSONText(int status, std::string document);

// The error answer {"code": code, "error": message}; "code" is left out when
// empty.
Response ErrorJSON(int status, std::string_view message, std::string_view code = "");

// The access log. For each request: a fresh trace id (16 lower-case hex
// characters) in the answer's "X-Trace-ID" (an incoming one is ignored), a
// request context with the logger (carrying "trace_id") and the id, a fresh
// verdict mark; after the handler, one "http_request" record with "method",
// "path", "status" (101 for a WebSocket, logged when its session ends, with
// "dur_ms" the session's length; a deferred answer is logged when it goes
// out, or as 200 without bytes when it is cancelled), "dur_ms", "bytes", "remote", "client"
// ("X-ZOR-Client", else "User-Agent") and "sig" when marked. Level: error for
// 5xx, warn for 4xx, debug for "/v1/health", "/v1/heartbeat", "/v1/changes"
// and "/v1/web/changes", else info. `clock` must outlive the handler.
Handler RequestLog(logging::Logger logger, Handler next, const base::Clock& clock = base::SystemClock());

// Panic recovery: an exception escaping `next` is logged as "panic" (error,
// with "panic" = its message, "method", "path", "stack") through the request's
// logger and answered 500 {"error":"internal server error"}.
Handler Recover(Handler next);

// Stores the request-signature verdict ("signed", "bad", "unsigned",
// "unsigned_device", "unverifiable") for the access log; does nothing on a
// request without a mark (no RequestLog in front).
void MarkSig(Request& req, std::string_view verdict);

// True when the Unix time `unix_seconds` lies at most `skew` away from `now`,
// before or after, the bound included. A time too far away for the difference
// to be a Duration (about 292 years) is outside every skew.
bool WithinSkew(int64_t unix_seconds, base::Duration skew, base::Time now);
// False when `text` is not a decimal signed 64-bit number (optional sign, no
// blanks); else WithinSkew of it.
bool FreshUnix(std::string_view text, base::Duration skew, base::Time now);

// The approved record named by the request's "X-Device-Key-ID", or an empty
// result (header missing or empty, not found, or not approved). `getter` has
// Get(id) returning a pointer-like value (shared_ptr, pointer or optional) to
// a record with a bool `Approved`. It verifies nothing: whether the header is
// backed by a verified signature is the request-signature check's business.
template <class Getter>
auto ActorFromHeader(const Request& req, const Getter& signers) -> decltype(signers.Get(std::string())) {
  const std::string& id = req.Header("X-Device-Key-ID");
  if (id.empty()) return {};
  auto rec = signers.Get(id);
  if (!rec || !rec->Approved) return {};
  return rec;
}
// The same for enrolled devices.
template <class Getter>
auto DeviceFromHeader(const Request& req, const Getter& devices) -> decltype(devices.Get(std::string())) {
  return ActorFromHeader(req, devices);
}

template <class T>
Response WriteJSON(int status, const T& value) {
  if constexpr (std::is_same_v<T, JSONObject>) {
    return WriteJSONText(status, value.EncodeTopLevel());
  } else {
    return WriteJSONText(status, json::Encode(value));
  }
}

}  // namespace kovrin::adapter::httpapi
