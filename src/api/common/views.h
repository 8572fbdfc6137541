// The JSON views of records that the client and phone API and the browser
// console both answer with: a signer with its enrolment deadline, a device
// list with the newest client version, and the overview of no client policy. Kept apart from the HTTP transport,
// which knows no application records.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "adapter/httpapi/common.h"
#include "core/device/device.h"
#include "core/signer/signer.h"

namespace kovrin::api::common {

// A signer as the APIs show it: every member of the record's JSON form, then
// "expires_at" (only while not approved: registration time plus the window,
// 24 h when the window is not positive, RFC 3339 in whole seconds in the
// registration time's own zone) and "expired".
struct SignerViewValue {
  core::signer::SignerRecord Signer;
  std::string ExpiresAt;
  bool Expired = false;
};
void WriteJSON(json::Writer& w, const SignerViewValue& v);

SignerViewValue SignerView(const core::signer::SignerRecord& s, base::Time now, base::Duration enroll_ttl);

// {"devices": copies of `devices` with the outdated-client flag set, those
// for which `keep` holds (all without it), in order; "newest_client_version":
// the newest approved client version, only when known}.
adapter::httpapi::JSONObject DeviceList(std::span<const core::device::EnrolledDevice> devices,
                               const std::function<bool(const core::device::EnrolledDevice&)>& keep = nullptr);

// The client-policy overview where minimum client versions are switched off,
// as both APIs answer it: 200 {"components":[],"enabled":false,"machines":0}.
adapter::httpapi::Response ClientPolicyOff();

}  // namespace kovrin::api::common
