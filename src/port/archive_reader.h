// The push relay's sealed archive of the notices this gateway sent, read back
// and opened with the gateway's audit key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::port {

// The gateway's archive copy of one push, sealed to its audit key before the
// push relay keeps it. JSON members in this order: "v", "request_id" (left
// out when empty), "kind", "sent_at", then "requester", "target_host",
// "target_user", "current_step", "title", "message", each left out when
// empty or 0.
struct AuditRecord {
  int64_t V = 0;            // format version; sealing sets it to 1
  std::string RequestID;    // the approval request id or console action id
  std::string Kind;         // "approval", "web_action", or the admin notice's kind
  base::Time SentAt;        // when the push was handed over, UTC
  std::string Requester;    // approval pushes
  std::string TargetHost;   // approval pushes
  std::string TargetUser;   // approval pushes
  int64_t CurrentStep = 0;  // approval pushes
  std::string Title;        // admin notices and console-action pushes
  std::string Message;      // admin notices and console-action pushes (the body)

  bool operator==(const AuditRecord&) const = default;
};

inline void WriteJSON(json::Writer& w, const AuditRecord& r) {
  w.BeginObject();
  w.Field("v", r.V);
  w.FieldOmitEmpty("request_id", r.RequestID);
  w.Field("kind", r.Kind);
  w.Field("sent_at", r.SentAt);
  w.FieldOmitEmpty("requester", r.Requester);
  w.FieldOmitEmpty("target_host", r.TargetHost);
  w.FieldOmitEmpty("target_user", r.TargetUser);
  w.FieldOmitEmpty("current_step", r.CurrentStep);
  w.FieldOmitEmpty("title", r.Title);
  w.FieldOmitEmpty("message", r.Message);
  w.EndObject();
}

inline void ReadJSON(json::ObjectReader& r, AuditRecord& out) {
  r.Field("v", out.V);
  r.Field("request_id", out.RequestID);
  r.Field("kind", out.Kind);
  r.Field("sent_at", out.SentAt);
  r.Field("requester", out.Requester);
  r.Field("target_host", out.TargetHost);
  r.Field("target_user", out.TargetUser);
  r.Field("current_step", out.CurrentStep);
  r.Field("title", out.Title);
  r.Field("message", out.Message);
}

// One page of the archive, opened.
struct ArchivePage {
  std::vector<AuditRecord> Records;  // in the relay's order
  int64_t NextAfter = 0;             // the cursor of the next page
};

// Thread-safe; every call is one exchange with the relay, never retried.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // A page of records after the cursor `after` for the day text `from` (both
  // passed on as given); the reader sets the page size's default and bounds
  // from `limit`. Records that do not open are left out. The error says why
  // the relay could not be read.
  [[nodiscard]] virtual Result<ArchivePage> FetchArchive(std::string_view from, int64_t after, int64_t limit) = 0;
};

// The stand-in where the relay keeps no archive for this gateway: every page
// fails with "no notification archive on this gateway".
class NoArchiveReader final : public ArchiveReader {
 public:
  Result<ArchivePage> FetchArchive(std::string_view, int64_t, int64_t) override {
    return Error::Of(base::ErrorKind::kUnavailable, "no notification archive on this gateway");
  }
};

}  // namespace kovrin::port
