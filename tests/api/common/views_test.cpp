/*
 * Checks the JSON that the API shows for signers and enrolled devices: the approval deadline added
 * to a signer record, and the device list with its newest version and its outdated marks. The
 * results are compared as encoded text, so the order and the format of the fields count as well.
 */
#include "api/common/views.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovrin::api::common {
namespace {

using core::device::EnrolledDevice;
using core::signer::SignerRecord;

TEST(SignerViewTest, DeadlineOnlyWhilePending) {
  SignerRecord s;
  s.SignerID = "phone-1";
  // The half second and the +02:00 offset are there to be seen in the output: the fraction is
  // dropped and the offset kept. At 25 hours after registration the 24 h default has run out,
  // while a 48 h limit has not.
  s.RegisteredAt = base::Time::FromCivil(2026, 3, 1, 10, 0, 0, 500000000, 2 * 3600);
  const base::Time now = s.RegisteredAt.Add(base::Duration::Hours(25));

  std::string pending = json::Encode(SignerView(s, now, base::Duration()));
  // The record's own JSON without its closing brace must open the view, so the deadline fields are
  // appended and the record's fields stay unchanged.
  EXPECT_TRUE(pending.starts_with(json::Encode(s).substr(0, json::Encode(s).size() - 1)));
  // 24 h by default, whole seconds, in the registration's own zone.
  EXPECT_TRUE(pending.ends_with(",\"expires_at\":\"2026-03-02T10:00:00+02:00\",\"expired\":true}")) << pending;

  std::string fresh = json::Encode(SignerView(s, now, base::Duration::Hours(48)));
  EXPECT_TRUE(fresh.ends_with(",\"expires_at\":\"2026-03-03T10:00:00+02:00\",\"expired\":false}")) << fresh;

  s.Approved = true;
  std::string approved = json::Encode(SignerView(s, now, base::Duration()));
  // The 25 hours have still passed, but an approved signer has no deadline left to miss.
  EXPECT_EQ(approved.find("expires_at"), std::string::npos);
  EXPECT_TRUE(approved.ends_with(",\"expired\":false}"));
}

TEST(DeviceListTest, MarksOutdatedFiltersAndWritesAnEmptyList) {
  std::vector<EnrolledDevice> devices(2);
  devices[0].DeviceID = "new";
  devices[0].Approved = true;
  devices[0].ClientVersion = "1.4.0";
  devices[1].DeviceID = "old";
  devices[1].Approved = true;
  devices[1].ClientVersion = "1.2.0";

  adapter::httpapi::JSONObject all = DeviceList(devices);
  std::string body = adapter::httpapi::WriteJSON(200, all).body;
  EXPECT_NE(body.find("\"newest_client_version\":\"1.4.0\""), std::string::npos);
  EXPECT_FALSE(devices[1].ClientOutdated);  // the caller's records stay as they were

  // The filter reads ClientOutdated, which is false in the caller's records, so it has to run on
  // the marked copies: 1.2.0 is behind 1.4.0 and stays, 1.4.0 is filtered out.
  adapter::httpapi::JSONObject old_only = DeviceList(devices, [](const EnrolledDevice& d) { return d.ClientOutdated; });
  std::string old_body = adapter::httpapi::WriteJSON(200, old_only).body;
  EXPECT_NE(old_body.find("\"device_id\":\"old\""), std::string::npos);
  EXPECT_EQ(old_body.find("\"device_id\":\"new\""), std::string::npos);

  adapter::httpapi::JSONObject none = DeviceList({});
  // Without devices the list is an empty array, not null, and there is no newest_client_version.
  EXPECT_EQ(adapter::httpapi::WriteJSON(200, none).body, "{\"devices\":[]}\n");
}

}  // namespace
}  // namespace kovrin::api::common
