// The change feed's bounds in process: held polls take one gate with every
// other feed of the process, and a poll given up by its client frees both
// its device slot and its place under the bound.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/hold_gate.h"
#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

using adapter::httpapi::HoldGate;
namespace detail = adapter::httpapi::detail;

class ChangeFeedTest : public FamiliesTest {
 protected:
  void extra_deps(Deps& d) override {
    d.changes = tracker_.get();
    d.holds = &gate_;
  }
  // A poll of `key` that the tracker cannot answer at once.
  Response Hold(const std::string& key) {
    const int64_t rev = tracker_->Current().Revisions.at("group");
    Request req = MakeRequest("GET", "/v1/changes?since=group:" + std::to_string(rev));
    req.headers.Set("X-Device-Key-ID", key);
    return Serve(req);
  }

  std::unique_ptr<adapter::cluster::Tracker> tracker_ = adapter::cluster::NewTracker(nullptr);
  HoldGate gate_{2};
};

TEST_F(ChangeFeedTest, HeldPollsStopAtTheProcessBoundAndAGoneClientFreesItsPlace) {
  AddDevice("dev-a", PeerKey::Ed25519(1));
  AddDevice("dev-b", PeerKey::Ed25519(2));
  AddDevice("dev-c", PeerKey::Ed25519(3), /*approved=*/false);
  Response a = Hold("dev-a");
  Response b = Hold("dev-b");
  ASSERT_NE(a.deferred, nullptr) << a.body;
  ASSERT_NE(b.deferred, nullptr) << b.body;
  EXPECT_EQ(gate_.Held(), 2u);

  Response refused = Hold("dev-c");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Body(refused), json::Value({{"error", "too many held requests"}}));
  // The refused poll gave its device slot back: once there is room, dev-c
  // parks two polls.
  detail::DeferredAccess::Cancel(*a.deferred);
  EXPECT_TRUE(a.deferred->Cancelled());
  EXPECT_EQ(gate_.Held(), 1u);
  Response c1 = Hold("dev-c");
  ASSERT_NE(c1.deferred, nullptr) << c1.body;
  EXPECT_EQ(Hold("dev-c").status, 429);  // the gate is full again

  // A change answers every held poll and gives every place back.
  std::optional<Response> got_b, got_c;
  detail::DeferredAccess::Attach(*b.deferred, [&](Response r) { got_b = std::move(r); });
  detail::DeferredAccess::Attach(*c1.deferred, [&](Response r) { got_c = std::move(r); });
  tracker_->SetSettleWindow(base::Duration());
  tracker_->Incr("group");
  for (int i = 0; i < 200 && (!got_b || !got_c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(got_b && got_c);
  EXPECT_EQ(got_b->status, 200);
  EXPECT_EQ(Body(*got_c)["revisions"]["group"], tracker_->Current().Revisions.at("group"));
  EXPECT_EQ(gate_.Held(), 0u);
}

}  // namespace
}  // namespace kovrin::api::testing_families
