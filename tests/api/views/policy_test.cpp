// The minimum-version overview where minimum versions are off.
#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

TEST_F(FamiliesTest, PolicyOverviewWhenSwitchedOff) {
  const PeerKey admin = PeerKey::Ed25519(22);
  AddSigner("admin-2", admin, "super_admin");
  Request req = MakeRequest("GET", "/v1/client-policy");
  SignRequest(req, "admin-2", admin, Now(), NextNonce());
  Response r = Serve(req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"components\":[],\"enabled\":false,\"machines\":0}\n");
  // With no console the gate passes everybody.
  Request old = MakeRequest("POST", "/v1/cert/request");
  old.headers.Set("X-ZOR-Client", "ZOR-Client/0.0.1");
  EXPECT_EQ(Serve(old).status, 400);
}

}  // namespace
}  // namespace kovrin::api::testing_families
