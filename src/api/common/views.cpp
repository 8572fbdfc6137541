/*
 * Builds the JSON shapes for signers, device lists and a switched-off client policy from plain
 * records and a given time, without reading any store or clock.
 */
#include "api/common/views.h"

#include <vector>

#include "core/device/client_policy.h"

namespace kovrin::api::common {

void WriteJSON(json::Writer& w, const SignerViewValue& v) {
  // The record's own members first, then the view's: the record is written
  // whole and its closing brace replaced.
  std::string out = json::Encode(v.Signer);
  // Drops the closing brace so that more members can follow: {"a":1} becomes {"a":1 and ends as
  // {"a":1,"expired":false}. The added text starts with a comma, so the record must have at least
  // one member.
  out.pop_back();
  if (!v.ExpiresAt.empty()) out += ",\"expires_at\":" + json::QuoteString(v.ExpiresAt);
  out += v.Expired ? ",\"expired\":true}" : ",\"expired\":false}";
  w.Raw(out);
}

SignerViewValue SignerView(const core::signer::SignerRecord& s, base::Time now, base::Duration enroll_ttl) {
  SignerViewValue v;
  v.Signer = s;
  if (!s.Approved) v.ExpiresAt = s.EnrollExpiresAt(enroll_ttl).RFC3339();
  v.Expired = s.EnrollExpired(now, enroll_ttl);
  return v;
}

adapter::httpapi::JSONObject DeviceList(std::span<const core::device::EnrolledDevice> devices,
                               const std::function<bool(const core::device::EnrolledDevice&)>& keep) {
  // Marks the full list before `keep` filters it, so the newest version may come from a device
  // that is left out of the answer.
  core::device::MarkedDevices marked = core::device::MarkOutdatedClients(devices);
  std::vector<core::device::EnrolledDevice> kept;
  for (auto& d : marked.Devices) {
    if (!keep || keep(d)) kept.push_back(std::move(d));
  }
  adapter::httpapi::JSONObject o;
  o.Set("devices", kept);
  if (!marked.NewestVersion.empty()) o.Set("newest_client_version", marked.NewestVersion);
  return o;
}

adapter::httpapi::Response ClientPolicyOff() {
  adapter::httpapi::JSONObject o;
  o.Set("enabled", false);
  o.Set("machines", int64_t{0});
  o.Set("components", std::vector<core::device::ClientPolicyStatus>{});
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::common
