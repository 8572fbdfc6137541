// What became of a certificate request that the engine no longer holds, as
// the ledger tells it. Its "CREATE" "session" entry alone would read as
// signed; the engine writes an "UPDATE" "session" entry when the request ended
// otherwise (step time-out, CA failure, missing key), and an approver's
// "deny" lands as an "approval" decision. Shared by the approval log and the
// analytics, so both tell the same story.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/ledger/entry.h"

namespace kovrin::adapter::httpapi::native {

struct FinishedRequest {
  std::string status;  // "signed", "denied", or the engine entry's "status" ("failed" without one)
  std::string reason;  // the engine entry's "reason" or "error"; "" otherwise
};

class FinishedRequests {
 public:
  // Takes note of one entry read after (newer than) the "CREATE" entries it
  // will be asked about; entries of other kinds are ignored. Of several
  // "UPDATE" entries of one request, the oldest one noted wins: it is the one
  // that ended the request.
  void Note(const core::ledger::LedgerEntry& e, bool newest_first);
  // The outcome of a "CREATE" whose request the engine no longer holds.
  FinishedRequest Outcome(const std::string& request_id) const;

 private:
  std::unordered_map<std::string, FinishedRequest> updates_;
  std::unordered_set<std::string> denied_;
};

}  // namespace kovrin::adapter::httpapi::native
