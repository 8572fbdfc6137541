// Admin changes proposed and approved from the phone, through the real action
// catalogue (on a SQLite record store, a capturing ledger and fakes for the
// firewall hook, the channel console and the relay enroller) and the real
// browser-session store.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/family_fixture.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/repo/store.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/system.h"
#include "base/local_writes.h"
#include "base/net.h"
#include "dbx/db.h"
#include "port/approvals.h"
#include "port/network_granter.h"
#include "support/device_changes_kit.h"
#include "support/empty_approvals.h"
#include "support/fake_audit_log.h"
#include "support/fake_notify_console.h"
#include "support/fake_relay_enroller.h"
#include "support/fake_units.h"
#include "support/signer_changes.h"
#include "support/test_units.h"
#include "webadmin/webadmin.h"

namespace kovrin::api::testing_families {
namespace {

using core::websession::PendingAction;

// SHA-256 of "{}", the parameters of a proposal that takes none.
constexpr const char* kEmptyParamsHash = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// The firewall hook as the catalogue sees it: single IPv4 or IPv6 addresses,
// every run recorded and successful.
class RecordingGranter final : public port::NetworkGranter {
 public:
  port::HookOutcome Allow(std::stop_token, std::string_view grant_id, std::string_view prefix,
                          std::string_view actor_id, Time) override {
    // The run is kept as one line of fields parted by "|", so a test can compare grant, address
    // and actor in one go.
    Note(StrCat("allow|", grant_id, "|", prefix, "|", actor_id));
    return {"ok", Ok()};
  }
  Result<std::string> CheckAddress(std::string_view text) const override {
    auto ip = base::ParseIP(text);
    if (!ip) return Error(StrCat("not an address: ", text));
    return StrCat(ip->String(), ip->Is4() ? "/32" : "/128");
  }
  port::HookOutcome Revoke(std::stop_token, std::string_view grant_id, std::string_view prefix,
                           std::string_view actor_id) override {
    Note(StrCat("revoke|", grant_id, "|", prefix, "|", actor_id));
    return {"revoked", Ok()};
  }
  Duration Window(Duration requested) const override {
    // Zero or a negative duration means one hour, and anything longer is cut to 24 hours. A
    // request for 3600 seconds stays as it is, while 30 hours becomes 24.
    return requested <= Duration() ? Duration::Hours(1) : std::min(requested, Duration::Hours(24));
  }
  // Gives back a copy made under the lock, so the caller can read it while another request is
  // still recording.
  std::vector<std::string> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(s));
  }
  // Needed because two approvals can be served from two threads at once. It is mutable so that
  // Runs can lock it while const.
  mutable std::mutex mu_;
  std::vector<std::string> runs_;  // guarded by mu_
};

// The session store, with a gate that holds each BeginApprove until two
// callers have reached it, so two approvals meet there.
class GatedSessions final : public port::WebSessions {
 public:
  // Keeps a reference and owns nothing, so the inner store must outlive this object.
  explicit GatedSessions(port::WebSessions& inner) : in_(inner) {}
  // Nothing lowers the gate again. Once two callers have arrived the condition stays true, so
  // later callers pass without waiting.
  void HoldBeginApprove() {
    std::lock_guard lock(mu_);
    gate_ = true;
  }

  std::optional<PendingAction> ActionSnapshot(std::string_view id) const override { return in_.ActionSnapshot(id); }
  std::optional<PendingAction> BeginApprove(std::string_view id, std::string_view nonce) override {
    {
      // The lock covers just the counting and the waiting. The first caller sleeps with arrived_
      // at 1; the second raises it to 2, wakes the first and finds its own condition already true.
      std::unique_lock lock(mu_);
      if (gate_) {
        ++arrived_;
        cv_.notify_all();
        // The bound only keeps a broken handler from hanging the test.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= 2; });
      }
    }
    // Called after the lock is released, so both callers really compete in the inner store, which
    // has to let one of them through.
    return in_.BeginApprove(id, nonce);
  }
  // The calls from here on go straight through, so what a handler does through gated_ can be read
  // back from the inner store.
  void Close() override { in_.Close(); }
  void CompleteAction(std::string_view id, std::map<std::string, json::Value> result,
                      std::string_view error_text) override {
    in_.CompleteAction(id, std::move(result), error_text);
  }
  void CreateAction(PendingAction a) override { in_.CreateAction(std::move(a)); }
  void CreateLogin(core::websession::PendingLogin l) override { in_.CreateLogin(std::move(l)); }
  void DeleteSession(std::string_view token) override { in_.DeleteSession(token); }
  bool FinalizeLogin(std::string_view id, std::string_view nonce, core::websession::Session s) override {
    return in_.FinalizeLogin(id, nonce, std::move(s));
  }
  std::optional<core::websession::PendingLogin> LoginSnapshot(std::string_view id) const override {
    return in_.LoginSnapshot(id);
  }
  bool CreateLoginBelow(core::websession::PendingLogin l, size_t limit) override {
    return in_.CreateLoginBelow(std::move(l), limit);
  }
  std::vector<PendingAction> PendingActionsForSigner(std::string_view id) const override {
    return in_.PendingActionsForSigner(id);
  }
  std::optional<core::websession::Session> Session(std::string_view token) override { return in_.Session(token); }
  void StartJanitor() override { in_.StartJanitor(); }
  bool UseNonce(std::string_view key, Duration window) override { return in_.UseNonce(key, window); }

 private:
  port::WebSessions& in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_ = false;  // guarded by mu_
  int arrived_ = 0;    // guarded by mu_
};

// The length is compared first, then each character. Capital letters fail, so the test fixes the
// exact form of the ids and nonces: 24 digits are 12 bytes, 48 digits are 24.
bool IsLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class PhoneActionsTest : public FamiliesTest {
 protected:
  void SetUp() override {
    // The database is a file in the test's own temporary directory, so no test sees the records of
    // another.
    auto db = dbx::Open("sqlite", dir_.Sub("phone.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    // The database is moved into its member before the units are opened, since they are built over
    // it. The lane, the console and the system are in turn built over the units.
    db_ = std::move(*db);
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units.ok()) << units.error().message();
    units_ = std::move(*units);
    lane_ = std::make_unique<admin::Lane>(*units_, writes_);
    console_ = std::make_unique<kovrin::testing::FakeNotifyConsole>(units_->channels());
    // Ids come from a counter, "id-1", "id-2" and so on, so they are unique within a test and
    // repeat from run to run. The system gets the recording firewall hook and the fake enroller in
    // place of the real ones.
    system_ = std::make_unique<admin::System>(admin::System::Deps{.lane = *lane_,
                                                                  .freeze = freeze_state_,
                                                                  .clock = clock_,
                                                                  .new_id = [this] { return StrCat("id-", ++ids_); },
                                                                  .channels = console_.get(),
                                                                  .net = &granter_,
                                                                  .relay = &relay_});
    device_kit_ = std::make_unique<kovrin::testing::DeviceChangesKit>(kovrin::testing::DeviceChangesKit::Parts{
        .devices = devices_, .installs = devices_, .signers = signers_, .audit = audit_, .clock = &clock_});
    inventory_ = std::make_unique<admin::Inventory>(admin::Inventory::Deps{.lane = *lane_,
                                                                           .servers = servers_,
                                                                           .installs = servers_,
                                                                           .engine = no_rules_,
                                                                           .signers = signers_,
                                                                           .clock = clock_});
    // These are pointers to members of the fixture, so the catalogue depends on parts it does not
    // own. All of them must exist before it does and stay until it has served its last call.
    webadmin::Deps ad;
    ad.Signers = &signers_;
    ad.SignerChanges = &catalogue_signers_.changes();
    ad.DeviceChanges = &device_kit_->changes();
    ad.Servers = &servers_;
    ad.Inventory = inventory_.get();
    ad.System = system_.get();
    catalogue_ = std::make_unique<webadmin::Service>(std::move(ad));
    // The base comes after the catalogue and the console, because extra_deps hands out plain
    // pointers to both and would give null if they were not made yet.
    FamiliesTest::SetUp();
    // One root and two super_admins: some changes are for root alone, and the second super_admin
    // shows that a proposal belongs to the signer who made it.
    AddSigner("root-1", root_, "root");
    AddSigner("super-1", super_, "super_admin");
    AddSigner("super-2", super2_, "super_admin");
  }
  void extra_deps(Deps& d) override {
    // The two flags are read when the dependencies are put together, so a test that changes one
    // must call Build() afterwards. A null pointer stands for a gateway without that part.
    d.actions = with_catalogue_ ? catalogue_.get() : nullptr;
    d.notify_console = with_console_ ? console_.get() : nullptr;
    // Handlers work on the gated store, while the tests read the plain one beneath it.
    d.sessions = &gated_;
    d.nonces = gated_nonces_.get();
  }

  const PeerKey& KeyOf(const std::string& signer) const {
    if (signer == "root-1") return root_;
    if (signer == "super-2") return super2_;
    // Any name other than the two above gets this key, so a new signer in a test needs a line of
    // its own here.
    return super_;
  }

  // A signed POST by `signer`.
  Response Post(const std::string& path, const std::string& body, const std::string& signer = "super-1") {
    Request req = MakeRequest("POST", path, body);
    // Every post takes a fresh request nonce. The same approval body can therefore be sent twice
    // without being stopped as a replayed request, and the check on the action itself gives the
    // answer.
    SignRequest(req, signer, KeyOf(signer), Now(), NextNonce());
    return Serve(req);
  }
  json::Value Propose(const std::string& path, const std::string& body, const std::string& signer = "super-1") {
    Response r = Post(path, body, signer);
    // A failed expectation is noted and the body still returned, since the asserting form cannot
    // be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Body(r);
  }

  // The action the proposal answer describes, as far as the signed text needs it.
  static PendingAction Signed(const json::Value& p) {
    // Filled from the answer alone, as a phone would have to do it. A test that wants a signature
    // over something else changes a field of this copy before signing.
    PendingAction a;
    a.ActionID = p["action_id"].get<std::string>();
    a.SessionID = p["session_id"].get<std::string>();
    a.Action = p["action"].get<std::string>();
    a.ResourceType = p["resource_type"].get<std::string>();
    a.ResourceID = p["resource_id"].get<std::string>();
    a.ParamsHash = p["params_hash"].get<std::string>();
    a.Nonce = p["nonce"].get<std::string>();
    return a;
  }
  // The approval body for proposal `p`: the phone's signature over the
  // "webaction|" text at `ts`.
  std::string ApprovalBody(const json::Value& p, int64_t ts, const PeerKey& key) {
    json::Value b = json::Value::object();
    b["action_id"] = p["action_id"];
    b["nonce"] = p["nonce"];
    // The time stands in the body and inside the signed text. Changing one without the other
    // breaks the signature, which one of the refusal cases relies on.
    b["ts"] = ts;
    b["signature"] = key.Sign(core::sig::WebAction(ts, Signed(p)));
    return b.dump();
  }
  Response Approve(const std::string& path, const json::Value& p, const std::string& signer = "super-1") {
    // The signer who sends the request also signs the approval inside it, so two signatures by the
    // same key are checked on the way.
    return Post(path, ApprovalBody(p, Now(), KeyOf(signer)), signer);
  }
  std::string StatusOf(const json::Value& p) {
    // Reads the store directly and not through a route, so looking at an action cannot change it.
    auto a = sessions_.ActionSnapshot(p["action_id"].get<std::string>());
    return a ? a->Status : "(none)";
  }

  static std::string GrantBody(const std::string& address) {
    // The address is pasted in without escaping, so it must be plain text. The angle brackets in
    // the reason are there to show how the parameters are encoded before hashing.
    return StrCat(R"({"address":")", address, R"(","ttl_seconds":3600,"reason":"db <fix>"})");
  }

  // Members are destroyed in reverse order, so the directory outlasts the database in it, and the
  // database outlasts the units that refer to it.
  kovrin::testing::TempDir dir_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  base::LocalWrites writes_;
  std::unique_ptr<admin::Lane> lane_;
  // The ledger of the actions that are not the system's.
  kovrin::testing::FakeAuditLog audit_{clock_};
  // The signers' changes, their entries in the capturing ledger too.
  kovrin::testing::FakeUnits signer_units_{audit_};
  kovrin::testing::SignerChangesFor catalogue_signers_{signers_, signer_units_, signer_units_.writes(),
                                                       kovrin::testing::SignerChangesOptions{.clock = &clock_}};
  // The inventory's changes, which no test here proposes.
  kovrin::testing::EmptyApprovals no_rules_;
  std::unique_ptr<admin::Inventory> inventory_;
  RecordingGranter granter_;
  std::unique_ptr<kovrin::testing::FakeNotifyConsole> console_;
  kovrin::testing::FakeRelayEnroller relay_;
  std::unique_ptr<kovrin::testing::DeviceChangesKit> device_kit_;
  std::unique_ptr<admin::System> system_;
  int ids_ = 0;
  std::unique_ptr<webadmin::Service> catalogue_;
  // sessions_ belongs to the base class and is therefore constructed before this reference to it
  // is taken.
  GatedSessions gated_{sessions_};
  std::unique_ptr<port::NonceGuard> gated_nonces_ = adapter::state::NewSessionNonceGuard(&gated_);
  bool with_catalogue_ = true;
  bool with_console_ = true;
  PeerKey root_ = PeerKey::Ed25519(1);
  // A P-256 key beside two Ed25519 ones, so approvals are verified with both key types in these
  // tests.
  PeerKey super_ = PeerKey::P256();
  PeerKey super2_ = PeerKey::Ed25519(3);
};

TEST_F(PhoneActionsTest, NetGrantIsProposedStoredAndOpenedOnApproval) {
  // The body carries a bare address, and from here on the answer, the stored action, the log and
  // the hook all show it with "/32".
  const json::Value p = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  EXPECT_TRUE(IsLowerHex(p["action_id"].get<std::string>(), 24)) << p["action_id"];
  EXPECT_TRUE(IsLowerHex(p["nonce"].get<std::string>(), 48)) << p["nonce"];
  EXPECT_EQ(p["session_id"], "phone:super-1");
  EXPECT_EQ(p["action"], "allow_ip");
  EXPECT_EQ(p["resource_type"], "network");
  EXPECT_EQ(p["resource_id"], "203.0.113.7/32");
  EXPECT_EQ(p["title"], "Open SSH access for one address");
  ASSERT_TRUE(p["details"].is_array());
  EXPECT_EQ(p["details"][0], "Address: 203.0.113.7/32");
  EXPECT_EQ(p["expires_at"], clock_.Now().Add(Duration::Seconds(300)).UTC().RFC3339());
  // The parameters are not sent back, just their hash, which is what the phone signs.
  EXPECT_FALSE(p.contains("params"));
  // hashlib.sha256(b'{"address":"203.0.113.7","grant_id":"","reason":"db \\u003cfix\\u003e","ttl_seconds":3600}'):
  // the integer stays 3600 and "<" ">" are escaped HTML-safe.
  EXPECT_EQ(p["params_hash"], "8afee5d1b411f473998efa07a20adaaa64c346eab783c53296e7a734dbeb52c7");

  auto stored = sessions_.ActionSnapshot(p["action_id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SignerID, "super-1");
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_TRUE(stored->ExpiresAt.Equal(clock_.Now().Add(Duration::Seconds(300))));
  // The four are address, grant_id, reason and ttl_seconds. The body sent no grant_id, yet it is
  // stored as an empty string and counts in the hash, so leaving it out would change the signed
  // text.
  EXPECT_EQ(stored->Params.size(), 4u);
  EXPECT_EQ(stored->Params.at("grant_id"), "");
  auto proposed = sink_->Records("net_grant_proposed");
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0]["component"], "netaccess");
  EXPECT_EQ(proposed[0]["action_id"], p["action_id"]);
  EXPECT_EQ(proposed[0]["resource_id"], "203.0.113.7/32");
  EXPECT_EQ(proposed[0]["signer_id"], "super-1");

  Response r = Approve("/v1/net/grants/approve", p);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value out = Body(r);
  EXPECT_EQ(out["status"], "opened");
  EXPECT_EQ(out["result"]["status"], "allowed");
  EXPECT_EQ(out["result"]["address"], "203.0.113.7/32");
  EXPECT_EQ(StatusOf(p), "done");
  ASSERT_EQ(granter_.Runs().size(), 1u);
  // The search starts at the "|" after the grant's id, so the test does not depend on how that id
  // is made.
  EXPECT_NE(granter_.Runs()[0].find("|203.0.113.7/32|super-1"), std::string::npos);
  // The grant's ledger entry carries the phone's signature as its one.
  auto entries = units_->ledger().QueryRecentByResourceType("network", 10);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_EQ((*entries)[0].Signatures.size(), 1u);
  const core::ledger::Signature& s = (*entries)[0].Signatures[0];
  // For a signature made on the phone this field holds the signer's id, not a certificate's
  // fingerprint.
  EXPECT_EQ(s.CertFingerprint, "super-1");
  EXPECT_EQ(s.Role, "super_admin");
  EXPECT_TRUE(s.SignedAt.Equal(clock_.Now()));
  auto done = sink_->Records("net_grant_opened");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["action"], "allow_ip");
  EXPECT_EQ(done[0]["component"], "netaccess");
}

TEST_F(PhoneActionsTest, RevocationAlsoAnswersOpened) {
  const json::Value p = Propose("/v1/net/grants/revoke", R"({"address":"198.51.100.4","grant_id":"gr_1"})");
  EXPECT_EQ(p["action"], "revoke_ip");
  // Grants and revocations share one approval route. The outer status is the route's fixed word,
  // so the inner result is what tells which of the two happened.
  Response r = Approve("/v1/net/grants/approve", p);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["status"], "opened");
  EXPECT_EQ(Body(r)["result"]["status"], "revoked");
  ASSERT_EQ(granter_.Runs().size(), 1u);
  // Here the grant's id comes from the body and reaches the hook unchanged, while the address has
  // been given its prefix length.
  EXPECT_EQ(granter_.Runs()[0], "revoke|gr_1|198.51.100.4/32|super-1");
  EXPECT_EQ(sink_->Records("net_grant_opened").size(), 1u);
}

// Each refused approval leaves the action pending, so the right one still
// goes through afterwards.
TEST_F(PhoneActionsTest, ApprovalChecksInOrderAndRefusalsChangeNothing) {
  struct Case {
    const char* name;
    // A function of the proposal, because the body needs the id and nonce that the gateway made
    // for it.
    std::function<std::pair<std::string, std::string>(const json::Value& p)> request;  // path, body
    std::string signer;
    int status;
    std::string error;
  };
  const std::string approve = "/v1/net/grants/approve";
  // Signs at the shifted time, so the signature fits its own ts and the window is all that can
  // refuse it. The shift of 2 to the power 62 still fits in 64 bits when added to the current
  // time.
  auto at = [&](int64_t offset) {
    return [this, approve, offset](const json::Value& p) {
      return std::pair{approve, ApprovalBody(p, Now() + offset, super_)};
    };
  };
  // Edits a body that was already signed and does not sign it again. The error expected in each of
  // these rows therefore shows that the edited field is checked before the signature. The captures
  // are copies because the returned function outlives this call.
  auto edited = [this, approve](std::function<void(json::Value&)> edit) {
    return [this, approve, edit](const json::Value& p) {
      json::Value b = *json::Parse(ApprovalBody(p, Now(), super_));
      edit(b);
      return std::pair{approve, b.dump()};
    };
  };
  const std::vector<Case> cases = {
      {"ts 300 s ahead", at(300), "super-1", 400, "timestamp too old"},
      {"ts 300 s behind", at(-300), "super-1", 400, "timestamp too old"},
      {"ts far away", at(int64_t{1} << 62), "super-1", 400, "timestamp too old"},
      {"no signature", edited([](json::Value& b) { b["signature"] = ""; }), "super-1", 400,
       "action_id, nonce, signature are required"},
      {"fractional ts", edited([](json::Value& b) { b["ts"] = 1.5; }), "super-1", 400, "invalid request body"},
      {"unknown action", edited([](json::Value& b) { b["action_id"] = std::string(24, 'a'); }), "super-1", 404,
       "action not found or expired"},
      {"wrong nonce", edited([](json::Value& b) { b["nonce"] = std::string(48, '0'); }), "super-1", 400,
       "nonce mismatch"},
      {"other signer",
       [this, approve](const json::Value& p) {
         // The second signer uses its own key for both signatures, so nothing is forged. It is
         // refused because it did not make the proposal.
         return std::pair{approve, ApprovalBody(p, Now(), super2_)};
       },
       "super-2", 403, "only the phone that proposed this may approve it"},
      {"not base64", edited([](json::Value& b) { b["signature"] = "%%%"; }), "super-1", 400,
       "invalid signature encoding"},
      {"signature over another hash",
       [this, approve](const json::Value& p) {
         PendingAction a = Signed(p);
         // The signature is genuine but covers the hash of "{}". The gateway builds the text from
         // the hash it stored, so the two texts differ and the signature fails.
         a.ParamsHash = kEmptyParamsHash;
         json::Value b = *json::Parse(ApprovalBody(p, Now(), super_));
         b["signature"] = super_.Sign(core::sig::WebAction(Now(), a));
         return std::pair{approve, b.dump()};
       },
       "super-1", 403, "invalid action signature"},
      {"signature at another ts",
       [this, approve](const json::Value& p) {
         json::Value b = *json::Parse(ApprovalBody(p, Now(), super_));
         // One second off is well inside the window, so the request passes the time check and
         // fails at the signature, which was made for the earlier second.
         b["ts"] = Now() + 1;
         return std::pair{approve, b.dump()};
       },
       "super-1", 403, "invalid action signature"},
      {"another family's route",
       [this](const json::Value& p) {
         // The signature is good for this action. The route refuses it because the action is not
         // one of its own family, so an approval cannot be carried to another route.
         return std::pair{std::string("/v1/relay/leave/approve"), ApprovalBody(p, Now(), super_)};
       },
       "super-1", 403, "not a push relay leave"},
  };
  // All cases share this one proposal. If any refusal ended it, the cases after it would get
  // "action not found or expired" instead of their own error.
  const json::Value p = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  for (const Case& c : cases) {
    auto [path, body] = c.request(p);
    Response r = Post(path, body, c.signer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
    EXPECT_EQ(StatusOf(p), "pending") << c.name;
  }
  EXPECT_TRUE(granter_.Runs().empty());
  // The record is named after the route that refused, while its action field says what the
  // proposal really was.
  auto rejected = sink_->Records("relay_leave_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["reason"], "not a push relay leave");
  EXPECT_EQ(rejected[0]["action"], "allow_ip");
  EXPECT_EQ(rejected[0]["component"], "push_relay");
  EXPECT_EQ(sink_->Records("net_grant_rejected").size(), 2u);  // the two bad signatures

  // 299 s either way is inside the window.
  for (int64_t offset : {299, -299}) {
    // The two addresses differ from the first proposal's on purpose. A new proposal for the same
    // address by the same signer would retire that one, and it is still needed below.
    const json::Value q = Propose("/v1/net/grants", GrantBody(offset > 0 ? "192.0.2.1" : "192.0.2.2"));
    Response r = Post(approve, ApprovalBody(q, Now() + offset, super_));
    EXPECT_EQ(r.status, 200) << offset << ": " << r.body;
  }
  // After all the refusals the first proposal is approved with its own nonce, which proves that
  // they did not use it up.
  Response ok = Approve(approve, p);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(PhoneActionsTest, ApprovedOnceExpiredAfter300Seconds) {
  const json::Value p = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  const std::string body = ApprovalBody(p, Now(), super_);
  ASSERT_EQ(Post("/v1/net/grants/approve", body).status, 200);
  // The body is the same to the byte. A finished action is answered like an unknown one, and the
  // hook has still run just once.
  Response again = Post("/v1/net/grants/approve", body);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["error"], "action not found or expired");
  EXPECT_EQ(granter_.Runs().size(), 1u);

  const json::Value late = Propose("/v1/net/grants", GrantBody("192.0.2.9"));
  // One second past the 300 of a proposal's life. The approval below is signed at the new time, so
  // its ts is good and the age of the action is what refuses it.
  clock_.Advance(Duration::Seconds(301));
  Response r = Approve("/v1/net/grants/approve", late);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "action not found or expired");
}

TEST_F(PhoneActionsTest, TwoApprovalsAtOnceOneRunsTheOther409) {
  const json::Value p = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  // Built once, before the threads start, so both send the same approval.
  const std::string body = ApprovalBody(p, Now(), super_);
  // Without the gate one approval could be finished before the other looked the action up, and the
  // late one would get 404 as in the test above. Holding both at BeginApprove brings out the 409.
  gated_.HoldBeginApprove();
  Response a, b;
  std::thread t1([&] { a = Post("/v1/net/grants/approve", body); });
  std::thread t2([&] { b = Post("/v1/net/grants/approve", body); });
  t1.join();
  t2.join();
  std::vector<int> statuses = {a.status, b.status};
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << a.body << b.body;
  const Response& loser = a.status == 409 ? a : b;
  EXPECT_EQ(Body(loser)["error"], "action already handled or expired");
  // Two good signatures arrived together, yet the firewall was opened once.
  EXPECT_EQ(granter_.Runs().size(), 1u);
  EXPECT_EQ(StatusOf(p), "done");
}

TEST_F(PhoneActionsTest, NewerProposalRetiresOlderOnesOfTheSameChange) {
  // A console action of the same signer, action and resource.
  PendingAction console;
  console.ActionID = "c0ffee000000000000000000";
  // Proposals from the phone carry a session named "phone:" and the signer. This one does not, so
  // the test shows that the session plays no part in choosing what to retire.
  console.SessionID = "0123456789abcdef";
  console.SignerID = "super-1";
  console.Action = "allow_ip";
  console.ResourceType = "network";
  console.ResourceID = "203.0.113.7/32";
  console.Nonce = std::string(48, 'c');
  console.CreatedAt = clock_.Now();
  console.ExpiresAt = clock_.Now().Add(Duration::Seconds(180));
  console.Status = "pending";
  // Stored directly, without a route, so it leaves no proposal record of its own.
  sessions_.CreateAction(console);
  // Another signer's proposal of the same change stays.
  const json::Value other = Propose("/v1/net/grants", GrantBody("203.0.113.7"), "super-2");

  // This proposal already retires the console's action, and the second grant below retires this
  // one in turn, which gives the two records counted later. The revocation between them touches
  // neither.
  const json::Value first = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  const json::Value revoke = Propose("/v1/net/grants/revoke", R"({"address":"203.0.113.7"})");
  const json::Value second = Propose("/v1/net/grants", GrantBody("203.0.113.7"));

  const std::string why = "superseded by a newer proposal for 203.0.113.7/32";
  // Both end as failed, with a reason that names the address and not the newer action.
  for (const std::string& id : {console.ActionID, first["action_id"].get<std::string>()}) {
    auto a = sessions_.ActionSnapshot(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, "failed") << id;
    EXPECT_EQ(a->Err, why) << id;
  }
  EXPECT_EQ(StatusOf(second), "pending");
  EXPECT_EQ(StatusOf(revoke), "pending");  // another action name
  EXPECT_EQ(StatusOf(other), "pending");   // another signer
  auto superseded = sink_->Records("net_grant_superseded");
  ASSERT_EQ(superseded.size(), 2u);
  EXPECT_EQ(superseded[0]["action"], "allow_ip");
  EXPECT_EQ(superseded[0]["resource_id"], "203.0.113.7/32");
  EXPECT_EQ(superseded[0]["signer_id"], "super-1");

  // The signature is genuine, but a retired action can no longer be approved. The newest proposal
  // is unharmed and goes through.
  Response r = Approve("/v1/net/grants/approve", first);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "action not found or expired");
  EXPECT_EQ(Approve("/v1/net/grants/approve", second).status, 200);
}

TEST_F(PhoneActionsTest, RelayLeaveTakesNoParametersWhateverTheBody) {
  relay_.SetRegistered("acme-1");
  // The customer named in the body is ignored: the stored parameters are empty and the hash is
  // that of "{}". What the phone signs therefore cannot be swayed by what the body says.
  const json::Value p = Propose("/v1/relay/leave", R"({"customer_id":"evil","x":1})", "root-1");
  EXPECT_EQ(p["action"], "push_relay_leave");
  EXPECT_EQ(p["params_hash"], kEmptyParamsHash);
  auto stored = sessions_.ActionSnapshot(p["action_id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Params.empty());
  // Even a body that is not JSON makes a valid proposal, since nothing is taken from it.
  const json::Value broken = Propose("/v1/relay/leave", "not json at all", "root-1");
  EXPECT_EQ(broken["params_hash"], kEmptyParamsHash);

  // An enrolment sent to the leave route is refused with the leave family's words.
  relay_.SetRegistered("");
  const json::Value enroll = Propose("/v1/relay/enroll", R"({"customer_id":"acme-2"})", "root-1");
  Response wrong = Approve("/v1/relay/leave/approve", enroll, "root-1");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(Body(wrong)["error"], "not a push relay leave");
  // The refusal on the wrong route left the enrolment pending, so the same proposal now passes on
  // its own route.
  Response ok = Approve("/v1/relay/enroll/approve", enroll, "root-1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["status"], "registering");
  EXPECT_EQ(relay_.Calls(), (std::vector<std::string>{"enroll:acme-2"}));
  EXPECT_EQ(sink_->Records("relay_enroll_requested").size(), 1u);

  const json::Value leave = Propose("/v1/relay/leave", "", "root-1");
  Response left = Approve("/v1/relay/leave/approve", leave, "root-1");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(Body(left)["status"], "left");
  // The result names the customer enrolled a few lines above, not the "acme-1" set at the start,
  // so the leave acts on the state at the time of approval.
  EXPECT_EQ(Body(left)["result"]["customer_id"], "acme-2");
}

TEST_F(PhoneActionsTest, SignerDemotedBeforeApprovalEndsFailed) {
  const json::Value p = Propose("/v1/net/grants", GrantBody("203.0.113.7"));
  // The role changes after the proposal was accepted, so the catalogue must look at it again when
  // the change is to run.
  ASSERT_TRUE(signers_.UpdateIfPresent("super-1", nullptr, [](core::signer::SignerRecord& r) { r.Role = "admin"; }));
  Response r = Approve("/v1/net/grants/approve", p);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "only super_admin and root can open the firewall");
  auto a = sessions_.ActionSnapshot(p["action_id"].get<std::string>());
  ASSERT_TRUE(a);
  // The refusal comes after the action was taken up for running, so it ends as failed and does not
  // return to pending as it does after a bad signature.
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->Err, "only super_admin and root can open the firewall");
  EXPECT_TRUE(granter_.Runs().empty());
  auto failed = sink_->Records("net_grant_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "only super_admin and root can open the firewall");
  // The same signature cannot be tried again: the phone proposes anew.
  EXPECT_EQ(Approve("/v1/net/grants/approve", p).status, 404);
}

TEST_F(PhoneActionsTest, ChannelSecretsStayOutOfAnswersAndLogs) {
  const std::string token = "123456789:AAE1secretPart-of-the-bot-token0123456789";
  const json::Value p = Propose(
      "/v1/notify/channels",
      StrCat(R"({"kind":"telegram","name":"ops","bot_token":")", token, R"(","chat_id":"-100200300"})"), "root-1");
  EXPECT_EQ(p["action"], "notify_channel_save");
  // The body names no existing channel, so the proposal is for a new one.
  EXPECT_EQ(p["resource_id"], "new");
  Response r = Approve("/v1/notify/channels/approve", p, "root-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["status"], "done");
  EXPECT_EQ(Body(r)["result"]["status"], "saved");
  // The change itself got the token.
  ASSERT_EQ(console_->Saved().size(), 1u);
  EXPECT_EQ(console_->Saved()[0].Config.at("bot_token"), token);
  // The body did not say whether the channel is enabled, and the saved one is on.
  EXPECT_TRUE(console_->Saved()[0].Enabled);

  // A piece from the middle of the token, so that a shortened or partly masked copy is found too.
  // It is looked for in both answers, in the whole log and in the encoded ledger entry.
  const std::string secret = "AAE1secretPart";
  EXPECT_EQ(p.dump().find(secret), std::string::npos) << p.dump();
  EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  EXPECT_EQ(sink_->Text().find(secret), std::string::npos);
  EXPECT_EQ(sink_->Records("notify_channel_proposed").size(), 1u);
  auto changed = sink_->Records("notify_channel_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["component"], "notify");
  auto entries = units_->ledger().QueryRecentByResourceType("notify_channel", 10);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(json::Encode((*entries)[0]).find(secret), std::string::npos);

  // "enabled" is passed only when the body carries it.
  const json::Value off =
      Propose("/v1/notify/channels", R"({"kind":"webhook","url":"https://hooks.example/x","enabled":false})", "root-1");
  auto stored = sessions_.ActionSnapshot(off["action_id"].get<std::string>());
  ASSERT_TRUE(stored);
  // Stored as false and not dropped, so switching a channel off can be told from not mentioning
  // it.
  EXPECT_EQ(stored->Params.at("enabled"), false);
  EXPECT_EQ(stored->Params.size(), 7u);
  auto first = sessions_.ActionSnapshot(p["action_id"].get<std::string>());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Params.count("enabled"), 0u);
}

TEST_F(PhoneActionsTest, ChannelProposalsAreGatedBeforeTheBodyIsRead) {
  // Well-formed JSON that is merely too long, so the 400 below is about its size.
  const std::string too_long = StrCat(R"({"kind":"webhook","name":")", std::string(8200, 'n'), R"("})");
  for (const char* path : {"/v1/notify/channels", "/v1/notify/channels/remove"}) {
    // The same body gets 403 from a super_admin and 400 from root. The role is therefore checked
    // before the body, and a signer without the right learns nothing about it.
    Response below_root = Post(path, too_long, "super-1");
    EXPECT_EQ(below_root.status, 403) << path;
    EXPECT_EQ(Body(below_root)["error"], "only root can manage notification channels");
    Response big = Post(path, too_long, "root-1");
    EXPECT_EQ(big.status, 400) << path;
    EXPECT_EQ(Body(big)["error"], "invalid request body");
  }
  with_console_ = false;
  Build();
  // Sent by root, whose role was good enough above, so the missing console is the cause of the
  // 501.
  Response none = Post("/v1/notify/channels", "{}", "root-1");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(Body(none)["error"], "notification channels are not available on this gateway");
  EXPECT_TRUE(sessions_.PendingActionsForSigner("root-1").empty());
}

TEST_F(PhoneActionsTest, BadBodiesAndCatalogueRefusalsStoreNothing) {
  struct Case {
    std::string path, body, signer;
    int status;
    std::string error;
  };
  // The reason alone is 4100 characters. The JSON is valid, so the length is what these routes
  // refuse.
  const std::string big = StrCat(R"({"reason":")", std::string(4100, 'r'), R"("})");
  // One row succeeds on purpose: root's grant. It shows that the same kind of body is good when
  // nothing is wrong with it, and it is the single action counted for root at the end.
  const std::vector<Case> cases = {
      {"/v1/net/grants", R"({"address":"203.0.113.7","ttl_seconds":1.5})", "super-1", 400, "invalid request body"},
      {"/v1/net/grants", R"({"address":"203.0.113.7","ttl_seconds":"60"})", "super-1", 400, "invalid request body"},
      {"/v1/net/grants", "", "super-1", 400, "invalid request body"},
      {"/v1/net/grants", R"({"address":"nowhere"})", "super-1", 400, "not an address: nowhere"},
      {"/v1/net/grants", GrantBody("203.0.113.7"), "root-1", 200, ""},
      {"/v1/relay/enroll", big, "root-1", 400, "invalid request body"},
      {"/v1/relay/enroll", R"({"customer_id":"acme"})", "super-1", 403, "only root can turn on the push relay"},
      {"/v1/client-policy", big, "root-1", 400, "invalid request body"},
      {"/v1/client-policy/require", big, "root-1", 400, "invalid request body"},
      {"/v1/client-policy/clear", R"({"component":7})", "root-1", 400, "invalid request body"},
      // No client-policy store behind this catalogue: its own refusal.
      {"/v1/client-policy/clear", R"({"component":"zor-cli"})", "root-1", 501, ""},
      {"/v1/notify/channels/remove", R"({"channel_id":"nc_missing"})", "root-1", 404, "notification channel not found"},
  };
  for (const Case& c : cases) {
    Response r = Post(c.path, c.body, c.signer);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60) << ": " << r.body;
    // A row without an error text checks the status alone.
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.path;
    }
  }
  EXPECT_TRUE(sessions_.PendingActionsForSigner("super-1").empty());
  // Only the grant that was accepted is there; the refused bodies sent by root added nothing.
  EXPECT_EQ(sessions_.PendingActionsForSigner("root-1").size(), 1u);
}

TEST_F(PhoneActionsTest, WithoutCatalogueEveryRouteAnswers501) {
  with_catalogue_ = false;
  Build();
  const std::string text = "this gateway was built without the signable-action surface";
  for (const char* path :
       {"/v1/net/grants", "/v1/relay/enroll", "/v1/relay/leave", "/v1/client-policy", "/v1/notify/channels",
        "/v1/net/grants/approve", "/v1/relay/leave/approve", "/v1/client-policy/approve"}) {
    // A grant's body goes to every path, including approval routes where it lacks an id and a
    // signature. The answer is still 501, so the missing catalogue is noticed before the body is
    // judged.
    Response r = Post(path, GrantBody("203.0.113.7"), "root-1");
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(Body(r)["error"], text) << path;
  }
}

}  // namespace
}  // namespace kovrin::api::testing_families
