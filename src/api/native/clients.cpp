// The device sighting.
#include <algorithm>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/native/api.h"
#include "base/strings.h"
#include "core/access/signer_role.h"
#include "core/device/client_policy.h"

namespace kovrin::api::native {

using api::common::ClientHeader;
using api::common::kClientHeader;
using api::common::ParseClientHeader;

// Updates the device store first and lets its answer decide which record fields are rewritten;
// without a device store nothing is noted at all.
void API::NoteDeviceClient(const Request& req, std::string_view device_id) {
  if (deps_.devices == nullptr) return;
  const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
  // Both the device store and the record get this same text, so a missing version is compared and
  // saved in one form.
  const std::string version = h.version.empty() ? std::string(core::device::kUnreportedVersion) : h.version;
  // Read once, so NoteSeen and last_seen carry the same instant.
  const Time now = clock_->Now();
  const bool changed = deps_.devices->NoteSeen(device_id, h.name, version, now);
  if (deps_.records == nullptr) return;
  // The sighting is a side note of the request: a failed write does not stop it.
  if (changed) {
    (void)deps_.records->UpdateDeviceField(device_id, "client_version", version);
    (void)deps_.records->UpdateDeviceField(device_id, "client_name", h.name);
  }
  (void)deps_.records->UpdateDeviceField(device_id, "last_seen", now.RFC3339());
}

}  // namespace kovrin::api::native
