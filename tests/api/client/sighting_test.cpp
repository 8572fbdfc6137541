// What a workstation client's request tells of it, kept on its device record:
// written first, then taken by the registry as it was written.
#include <string>
#include <vector>

#include "api/common/family_fixture.h"
#include "support/null_record_writes.h"

namespace kovrin::api::testing_families {
namespace {

// Records the device writes; while `fail` is set every write fails, which
// the sighting does not report.
class WriteRecorder final : public kovrin::testing::NullRecordWrites {
 public:
  Status SetDeviceClient(std::string_view id, std::string_view name, std::string_view version) override {
    return Note(StrCat(id, " client=", name, "/", version));
  }
  Status TouchDevice(std::string_view id, Time at) override { return Note(StrCat(id, " seen=", at.RFC3339())); }
  std::vector<std::string> Take() { return std::exchange(writes, {}); }
  std::vector<std::string> writes;
  bool fail = false;

 private:
  Status Note(std::string w) {
    writes.push_back(std::move(w));
    if (fail) return Error("database is locked");
    return Ok();
  }
};

class DeviceSightingTest : public FamiliesTest {
 protected:
  void extra_deps(Deps& d) override { d.writes = &writes_; }
  Request WithClient(const char* header) {
    Request req = MakeRequest("POST", "/v1/cert/request");
    if (header != nullptr) req.headers.Set("X-ZOR-Client", header);
    return req;
  }
  WriteRecorder writes_;
};

TEST_F(DeviceSightingTest, StoresWhatChangedAndAlwaysTheTime) {
  AddDevice("dev-s", PeerKey::Ed25519(30));
  clock_.Advance(Duration::Seconds(42));
  const std::string when = clock_.Now().RFC3339();
  api_->client().NoteDeviceClient(WithClient("ZOR-Client/2.0 (linux)"), "dev-s");
  EXPECT_EQ(writes_.Take(), (std::vector<std::string>{"dev-s client=ZOR-Client/2.0linux", "dev-s seen=" + when}));
  auto d = devices_.Get("dev-s");
  EXPECT_EQ(d->ClientName, "ZOR-Client");
  EXPECT_EQ(d->ClientVersion, "2.0linux");
  EXPECT_TRUE(d->LastSeen.Equal(clock_.Now()));

  // The same client again: only the time. No header: "unreported".
  api_->client().NoteDeviceClient(WithClient("ZOR-Client/2.0 (linux)"), "dev-s");
  EXPECT_EQ(writes_.Take(), (std::vector<std::string>{"dev-s seen=" + when}));
  api_->client().NoteDeviceClient(WithClient(nullptr), "dev-s");
  EXPECT_EQ(writes_.Take(), (std::vector<std::string>{"dev-s client=/unreported", "dev-s seen=" + when}));
  EXPECT_EQ(devices_.Get("dev-s")->ClientVersion, "unreported");

  // An unknown id writes nothing.
  api_->client().NoteDeviceClient(WithClient("ZOR-Client/2.0 (linux)"), "nobody");
  EXPECT_TRUE(writes_.Take().empty());
}

// A sighting whose writes fail is not in memory either, so the next request
// writes the client again instead of taking it for stored.
TEST_F(DeviceSightingTest, AFailedWriteIsWrittenAgainByTheNextRequest) {
  AddDevice("dev-s", PeerKey::Ed25519(30));
  const Time enrolled = devices_.Get("dev-s")->LastSeen;
  clock_.Advance(Duration::Seconds(42));
  writes_.fail = true;
  api_->client().NoteDeviceClient(WithClient("ZOR-Client/2.0 (linux)"), "dev-s");
  EXPECT_EQ(writes_.Take().size(), 2u);
  auto d = devices_.Get("dev-s");
  EXPECT_EQ(d->ClientName, "");
  EXPECT_TRUE(d->LastSeen.Equal(enrolled));

  writes_.fail = false;
  api_->client().NoteDeviceClient(WithClient("ZOR-Client/2.0 (linux)"), "dev-s");
  EXPECT_EQ(writes_.Take(), (std::vector<std::string>{"dev-s client=ZOR-Client/2.0linux",
                                                       "dev-s seen=" + clock_.Now().RFC3339()}));
  EXPECT_EQ(devices_.Get("dev-s")->ClientName, "ZOR-Client");
}

}  // namespace
}  // namespace kovrin::api::testing_families
