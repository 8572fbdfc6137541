// The gateway's archive copy of one push, sealed to its audit key before the
// push relay keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::push {

// JSON members in this order: "v", "request_id" (left out when empty),
// "kind", "sent_at", then "requester", "target_host", "target_user",
// "current_step", "title", "message", each left out when empty or 0.
struct AuditRecord {
  int64_t V = 0;  // format version; sealing sets it to 1
  std::string RequestID;  // the approval request id or console action id
  std::string Kind;  // "approval", "web_action", or the admin notice's kind
  Time SentAt;  // when the push was handed over, UTC
  std::string Requester;  // approval pushes
  std::string TargetHost;  // approval pushes
  std::string TargetUser;  // approval pushes
  int64_t CurrentStep = 0;  // approval pushes
  std::string Title;  // admin notices and console-action pushes
  std::string Message;  // admin notices and console-action pushes (the body)

  bool operator==(const AuditRecord&) const = default;
};

void WriteJSON(json::Writer& w, const AuditRecord& r);
void ReadJSON(json::ObjectReader& r, AuditRecord& out);

}  // namespace kovrin::adapter::push
