// What a workstation client's request tells of it, kept on its device record.
#include <string>
#include <vector>

#include "api/common/family_fixture.h"
#include "support/null_record_store.h"

namespace kovrin::api::testing_families {
namespace {

// Records the field writes; every write fails, which the sighting ignores.
class FieldRecorder final : public kovrin::testing::NullRecordStore {
 public:
  Status UpdateDeviceField(std::string_view id, std::string_view column, const port::FieldValue& v) override {
    writes.push_back(std::string(id) + " " + std::string(column) + "=" + std::get<std::string>(v));
    return Error("database is locked");
  }
  std::vector<std::string> writes;
};

class DeviceSightingTest : public FamiliesTest {
 protected:
  void extra_deps(Deps& d) override { d.records = &records_; }
  FieldRecorder records_;
};

TEST_F(DeviceSightingTest, StoresWhatChangedAndAlwaysTheTime) {
  AddDevice("dev-s", PeerKey::Ed25519(30));
  clock_.Advance(Duration::Seconds(42));
  const std::string when = clock_.Now().RFC3339();
  Request req = MakeRequest("POST", "/v1/cert/request");
  req.headers.Set("X-ZOR-Client", "ZOR-Client/2.0 (linux)");
  api_->client().NoteDeviceClient(req, "dev-s");
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s client_version=2.0linux", "dev-s client_name=ZOR-Client",
                                                       "dev-s last_seen=" + when}));
  auto d = devices_.Get("dev-s");
  EXPECT_EQ(d->ClientName, "ZOR-Client");
  EXPECT_EQ(d->ClientVersion, "2.0linux");
  EXPECT_TRUE(d->LastSeen.Equal(clock_.Now()));

  // The same client again: only the time. No header: "unreported".
  records_.writes.clear();
  api_->client().NoteDeviceClient(req, "dev-s");
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s last_seen=" + when}));
  records_.writes.clear();
  Request bare = MakeRequest("POST", "/v1/cert/request");
  api_->client().NoteDeviceClient(bare, "dev-s");
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s client_version=unreported", "dev-s client_name=",
                                                       "dev-s last_seen=" + when}));
}

}  // namespace
}  // namespace kovrin::api::testing_families
