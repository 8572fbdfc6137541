// Whether a newer gateway release exists, as the client and phone API and the
// browser console show it.
#pragma once

#include <optional>
#include <string>

#include "base/time.h"
#include "json/writer.h"

namespace kovrin::port {

// The answer. JSON members in this order: "state", "current", "latest",
// "checked_at", "command", "error"; all but the first two left out when empty.
struct UpdateStatus {
  // "disabled", "unknown", "dev_build", "update_available" or "up_to_date".
  std::string State;
  std::string Current;  // this gateway's version
  std::string Latest;   // the newest released gateway version, if known
  std::optional<base::Time> CheckedAt;  // the last check, UTC; none before the first
  std::string Command;  // the install command; only with "update_available"
  std::string Error;    // why the state is "unknown"

  bool operator==(const UpdateStatus&) const = default;
};

inline void WriteJSON(json::Writer& w, const UpdateStatus& s) {
  w.BeginObject();
  w.Field("state", s.State);
  w.Field("current", s.Current);
  w.FieldOmitEmpty("latest", s.Latest);
  w.FieldOmitEmpty("checked_at", s.CheckedAt);
  w.FieldOmitEmpty("command", s.Command);
  w.FieldOmitEmpty("error", s.Error);
  w.EndObject();
}

// Thread-safe; never blocks on the network.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // The status; nullopt only where there is no release check at all, and the
  // views show nothing of one.
  virtual std::optional<UpdateStatus> Status() const = 0;
};

// The stand-in where no release checker is built: no status.
class NoUpdateChecker final : public UpdateChecker {
 public:
  std::optional<UpdateStatus> Status() const override { return std::nullopt; }
};

}  // namespace kovrin::port
