// The browser console API in process on a real HTTP server on 127.0.0.1:
// real registries, record store, channel store and ledger on SQLite, the
// real action catalogue and the system's admin changes over them, the
// browser-session store, the freeze manager and the change tracker on a fake
// clock (its timers on a manual scheduler), fakes for push, team channels
// and the channel console (over the channel store). In front of the router
// the access log, panic recovery and the phone API's request-signature check,
// as the gateway chains them. Browsers sign with WebCrypto's raw r||s form,
// phones with their registered keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/cluster/manual_scheduler.h"
#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/common.h"
#include "api/outer/chain.h"
#include "adapter/httpapi/raw_client.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "api/console/api.h"
#include "api/console/texts.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/state_store.h"
#include "adapter/state/web_session_store.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/system.h"
#include "base/bytes.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "json/reader.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "support/capture_sink.h"
#include "support/device_changes_kit.h"
#include "support/fake_ca_signer.h"
#include "support/fake_notifier.h"
#include "support/fake_notify_console.h"
#include "support/fake_relay_enroller.h"
#include "support/signer_changes.h"
#include "support/test_env.h"
#include "support/test_units.h"
#include "webadmin/webadmin.h"

namespace kovrin::api::console::testing {

namespace httpapi = adapter::httpapi;
using namespace adapter::httpapi;  // NOLINT: the transport the fixture drives
namespace cluster = adapter::cluster;
namespace repo = adapter::repo;
namespace state = adapter::state;

using kovrin::testing::FakeClock;
using RawConn = httpapi::testing::RawConn;
using RawResponse = httpapi::testing::RawResponse;

// 2026-03-01T10:00:00Z.
inline Time Start() { return Time::FromCivil(2026, 3, 1, 10, 0, 0); }

// A phone's registered key: Ed25519, or P-256 with DER signatures.
class PhoneKey {
 public:
  // The byte is repeated 32 times as the seed, so equal bytes give the same key pair on every run.
  // Phones that must differ need different bytes.
  static PhoneKey Ed25519(uint8_t seed_byte) {
    auto k = crypto::Ed25519PrivateKeyFromSeed(Bytes(32, seed_byte));
    KOVRIN_CHECK(k.ok());
    auto pub = crypto::Ed25519PublicBytes(*k);
    KOVRIN_CHECK(pub.ok());
    return PhoneKey(true, std::move(*k), std::move(*pub));
  }
  // Makes a new random pair on each call. Keep the returned object: a second call gives a key that
  // does not match the public point already registered.
  static PhoneKey P256() {
    auto k = crypto::GenerateP256Key();
    KOVRIN_CHECK(k.ok());
    auto pub = crypto::P256PublicPoint(*k);
    KOVRIN_CHECK(pub.ok());
    return PhoneKey(false, std::move(*k), std::move(*pub));
  }
  // AddSigner stores this text as KeyType next to pub(), so the two have to describe the same key.
  std::string type() const { return ed_ ? "ed25519" : "p256"; }
  const Bytes& pub() const { return pub_; }
  // Ed25519 signs the whole text, while P-256 signs its SHA-256 digest. Both branches give the
  // bytes before Base64.
  Bytes SignRaw(std::string_view text) const {
    if (ed_) {
      auto s = crypto::Ed25519Sign(key_, base::AsBytes(text));
      KOVRIN_CHECK(s.ok());
      return *s;
    }
    auto raw = crypto::ECDSASignDigestRaw(key_, crypto::Sha256(text));
    KOVRIN_CHECK(raw.ok());
    // The raw signature is 64 bytes, two numbers of 32: bytes 0 to 31 are r, bytes 32 to 63 are s.
    // The DER writer takes them as separate halves.
    ByteView rs(*raw);
    return crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32));
  }
  // Base64, because the result travels in a header such as X-Sig or in a JSON string.
  std::string Sign(std::string_view text) const { return base::Base64Encode(SignRaw(text)); }

 private:
  // Private, so a key is made only by the two factories and the flag cannot disagree with the kind
  // of key. SignRaw picks the algorithm by the flag alone.
  PhoneKey(bool ed, crypto::Key k, Bytes pub) : ed_(ed), key_(std::move(k)), pub_(std::move(pub)) {}
  bool ed_;
  crypto::Key key_;
  Bytes pub_;
};

// The browser's P-256 key; proofs in the raw r||s form WebCrypto gives.
class BrowserKey {
 public:
  // Each object gets its own random pair, so two objects are two browsers. Use one object for the
  // whole of a login and for the session requests after it.
  BrowserKey() {
    auto k = crypto::GenerateP256Key();
    KOVRIN_CHECK(k.ok());
    key_ = std::move(*k);
    auto pub = crypto::P256PublicPoint(key_);
    KOVRIN_CHECK(pub.ok());
    pub_ = std::move(*pub);
  }
  const Bytes& pub() const { return pub_; }
  std::string pub_b64() const { return base::Base64Encode(pub_); }
  // Hex SHA-256 over the bytes of the point, not over their Base64 text. Init sends it beside the
  // key, and the phone's grant signs over it.
  std::string fp() const { return crypto::Sha256Hex(pub_); }
  // There is no DER step here, unlike PhoneKey::SignRaw: the 64 bytes go straight into Base64 and
  // give 88 characters.
  std::string Sign(std::string_view text) const {
    auto raw = crypto::ECDSASignDigestRaw(key_, crypto::Sha256(text));
    KOVRIN_CHECK(raw.ok());
    return base::Base64Encode(*raw);
  }

 private:
  crypto::Key key_;
  Bytes pub_;
};

// Records the console-action pushes.
class FakeActionPusher final : public port::PushSender {
 public:
  // True, so that a caller which asks first does not skip the send.
  bool Enabled() const override { return true; }
  // This push and the admin notice below are dropped. Tests see only what arrives through
  // SendWebActionPush.
  void SendApprovalPush(std::string_view, port::ApprovalPushPayload, std::optional<bool>) override {}
  void SendAdminNotify(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {}
  // Owns its strings, because the arguments are views that may end with the call.
  struct Push {
    std::string token, action_id, title, body;
    bool sandbox;
  };
  void SendWebActionPush(std::string_view token, bool sandbox, std::string_view action_id, std::string_view title,
                         std::string_view body) override {
    // A push can come from a server worker while the test thread reads the list.
    std::lock_guard lock(mu_);
    pushes_.push_back({std::string(token), std::string(action_id), std::string(title), std::string(body), sandbox});
  }
  // Returns a copy made under the lock, so a test can walk it while more pushes arrive. It does
  // not grow afterwards; call again to see later ones.
  std::vector<Push> pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  // Mutable, so that the const reader pushes() can lock it.
  mutable std::mutex mu_;
  std::vector<Push> pushes_;
};

// The catalogue, or a fixed Execute refusal where a test sets one.
class SwitchableActions final : public port::WebActions {
 public:
  // Keeps a reference only, so the real catalogue has to outlive this object. In the fixture
  // catalogue_ is declared before actions_ and is therefore destroyed after it.
  explicit SwitchableActions(port::WebActions& real) : real_(real) {}
  Result<core::websession::Descriptor> Describe(std::string_view a, const core::signer::SignerRecord& p,
                                                const port::ActionParams& params) override {
    // Goes to the real catalogue even while exec_error is set, so an action can be described as
    // usual and still be refused when it is carried out.
    return real_.Describe(a, p, params);
  }
  Result<port::ActionResult> Execute(std::string_view a, const core::signer::SignerRecord& s,
                                     const core::websession::PendingAction& pa,
                                     const std::vector<core::ledger::Signature>& sigs) override {
    // Returns before the real catalogue is called, so a set refusal also means that the action
    // changed nothing.
    if (exec_error) return *exec_error;
    return real_.Execute(a, s, pa, sigs);
  }
  // Stays in force for each later Execute until the test resets it. Set it between requests, since
  // it is read without a lock.
  std::optional<Error> exec_error;

 private:
  port::WebActions& real_;
};

// The fake channel console with a test outcome of the test's choosing.
class TestableConsole final : public port::NotifyConsole {
 public:
  // This and the next three calls go straight to `inner`, which is null until SetUp fills it.
  Result<std::optional<port::ChannelView>> Channel(std::string_view id) override { return inner->Channel(id); }
  Result<std::vector<port::ChannelView>> Channels() override { return inner->Channels(); }
  Result<std::string> Check(std::string_view k, const core::notify::ChannelConfig& c) override {
    return inner->Check(k, c);
  }
  Result<core::notify::Channel> Prepare(const core::notify::Channel& c) override { return inner->Prepare(c); }
  Status Test(std::stop_token, std::string_view id, std::string_view kind,
              const core::notify::ChannelConfig& c) override {
    // The call is recorded before its outcome is chosen, so a test that is made to fail appears in
    // `tested` too. `inner` is not asked.
    std::lock_guard lock(mu_);
    tested.push_back({std::string(id), std::string(kind), c});
    // A new Error is built from the text on each call, so the failure repeats until test_error is
    // cleared.
    if (test_error) return Error(*test_error);
    return Ok();
  }
  struct Tested {
    std::string id, kind;
    core::notify::ChannelConfig config;
  };
  // Over the fixture's channel store, set before the first request.
  std::unique_ptr<kovrin::testing::FakeNotifyConsole> inner;
  // Public because there is no locked reader for `tested`: a test that looks at the list while a
  // request may still be running takes this lock itself.
  std::mutex mu_;
  std::vector<Tested> tested;
  std::optional<std::string> test_error;
};

// One HTTP exchange's answer.
struct Answer {
  // Stays 0 when no response could be read, which no HTTP status equals, so a check of the status
  // fails plainly.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // Keeps its default when the body is empty or does not parse. The text is still in `body`.
  json::Value json;
  // The name must be given in lower case, as the lookup is exact. A missing header and an empty
  // one both give "", so use `headers` itself to tell them apart.
  std::string H(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  // Gives "" for a body that is no object or has no error member, so it can be called on a
  // successful answer as well.
  std::string Err() const { return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : ""; }
};

// SetUp makes the lasting state once: database, registries, engine and catalogue. Build then puts
// the HTTP side on top and may be called again after a test has changed cfg_, console_on_ or
// tracker_, with the state kept. Requests go out through Do; the helpers below it add phone or
// browser proofs, with times taken from clock_ and nonces from seq_.
class WebAPITest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list. clock_ therefore
  // has to stay declared above the registries and stores that take it, and freeze_ above
  // freeze_state_.
  WebAPITest()
      : clock_(Start()), signers_(clock_), devices_(clock_), sessions_(clock_), freeze_(clock_),
        freeze_state_(freeze_) {}

  void SetUp() override {
    auto db = dbx::Open("sqlite", (dir_.path() / "web.db").string());
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    // Ends the setup here if the database does not answer, before a store is built on it.
    ASSERT_TRUE(db_->Ping().ok());
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units.ok()) << units.error().message();
    units_ = std::move(*units);
    // store_ and ledger_ are borrowed from units_ and are valid only as long as it lives.
    store_ = &units_->store();
    ledger_ = &units_->ledger();
    lane_ = std::make_unique<admin::Lane>(*units_, writes_);
    // The fake console works on the channel store that units_ owns, so units_ must be open before
    // this line and remain open while requests run.
    console_.inner = std::make_unique<kovrin::testing::FakeNotifyConsole>(units_->channels());
    state_ = state::NewMemStore();
    orchestrator::Options o;
    o.clock = &clock_;
    engine_ = std::make_unique<orchestrator::Orchestrator>(
        orchestrator::Deps{.ca = ca_, .freeze = freeze_, .store = *state_, .leader = leader_, .ledger = ledger_},
        300, o);
    cluster::TrackerOptions to;
    to.clock = &clock_;
    to.scheduler = &sched_;
    tracker_ = std::make_unique<cluster::Tracker>(std::move(to));
    // The one server registry fills two roles here, `.servers` and `.installs`, so both see the
    // same records.
    inventory_ = std::make_unique<admin::Inventory>(admin::Inventory::Deps{.lane = *lane_,
                                                                           .servers = servers_,
                                                                           .installs = servers_,
                                                                           .engine = *engine_,
                                                                           .signers = signers_,
                                                                           .clock = clock_});
    signer_changes_ = std::make_unique<kovrin::testing::SignerChangesFor>(
        signers_, *units_, units_->writes(), kovrin::testing::SignerChangesOptions{.clock = &clock_});
    device_kit_ = std::make_unique<kovrin::testing::DeviceChangesKit>(kovrin::testing::DeviceChangesKit::Parts{
        .devices = devices_, .installs = devices_, .signers = signers_, .audit = *ledger_, .clock = &clock_});
    // new_id counts up through ids_: the first id handed out is "id-1", the next "id-2". A test
    // can thus name a new id in advance. The lambda holds `this`, so it works only while the
    // fixture exists.
    system_ = std::make_unique<admin::System>(admin::System::Deps{.lane = *lane_,
                                                                  .freeze = freeze_state_,
                                                                  .clock = clock_,
                                                                  .new_id = [this] { return StrCat("id-", ++ids_); },
                                                                  .channels = &console_,
                                                                  .relay = &relay_,
                                                                  .announce = &notifier_});
    // The catalogue is given plain pointers to parts the fixture owns. These parts are made above
    // and must not be replaced without making a new catalogue_ and a new actions_ over it.
    webadmin::Deps ad;
    ad.Signers = &signers_;
    ad.SignerChanges = &signer_changes_->changes();
    ad.DeviceChanges = &device_kit_->changes();
    ad.Servers = &servers_;
    ad.Inventory = inventory_.get();
    ad.System = system_.get();
    catalogue_ = std::make_unique<webadmin::Service>(std::move(ad));
    // The API gets this wrapper and not the catalogue itself, which is how exec_error can reach
    // Execute.
    actions_ = std::make_unique<SwitchableActions>(*catalogue_);
    cfg_.Enabled = true;
    cfg_.AllowedOrigins = {"https://console.example"};
    cfg_.PublicURL = "https://gw.example:8443";
    // By now the parts exist but the API has not read them, so an override can change cfg_, switch
    // off the console or reset tracker_ without a second Build.
    before_build();
    Build();
  }
  virtual void before_build() {}

  // Can be called again to apply changed settings. Registries, sessions and database carry over,
  // but the new server may listen on another port, so ask server_->Port() afresh, as Do does.
  void Build() {
    // The old server must be stopped and destroyed before the objects below are replaced. Its
    // handler runs through native_, router_ and api_, and a request still in progress would
    // otherwise use freed memory.
    if (server_) (void)server_->Shutdown(Duration::Seconds(1));
    server_.reset();
    // The nonce guard and the client tally are members of the fixture and not of the chain, so
    // they survive a rebuild.
    native_ = std::make_unique<api::outer::Chain>(api::outer::Config{},
                                                  api::outer::Deps{.signers = signers_,
                                                                   .devices = devices_,
                                                                   .nonces = *native_nonces_,
                                                                   .client_policy = no_client_policy_,
                                                                   .clients = tally_,
                                                                   .clock = clock_,
                                                                   .logger = logging::New("debug", "json", sink_)});
    // The cast gives the conditional the interface as its type; without it the two unrelated
    // classes would have no type in common. The tracker line below does the same.
    port::NotifyConsole& channels = console_on_ ? static_cast<port::NotifyConsole&>(console_) : no_console_;
    port::ChangeTracker& changes = tracker_ ? static_cast<port::ChangeTracker&>(*tracker_) : no_tracker_;
    api_ = New(cfg_, Deps{
                         .sessions = sessions_,
                         .actions = *actions_,
                         .signers = signers_,
                         .devices = devices_,
                         .servers = servers_,
                         .rules = *engine_,
                         .audit = *ledger_,
                         .freeze = freeze_,
                         .push = push_,
                         .updates = no_updates_,
                         .notify = notifier_,
                         .notify_console = channels,
                         .client_policy = no_client_policy_,
                         .changes = changes,
                         .holds = *holds_,
                         .clock = clock_,
                         .logger = logging::New("debug", "json", sink_),
                     });
    router_ = std::make_unique<Router>();
    // The stand-in endpoints of what this gateway leaves out.
    std::vector<SessionRoute> off = API::ClientPolicyOff();
    // This condition and the next must match the choice of `channels` and `changes` above.
    // Otherwise the routes would say a feature is off while the API was given the real part, or
    // the reverse.
    if (!console_on_) {
      for (const SessionRoute& r : API::NotifyConsoleOff()) off.push_back(r);
    }
    if (!tracker_) {
      for (const SessionRoute& r : API::ChangeFeedOff()) off.push_back(r);
    }
    ASSERT_TRUE(api_->Routes(*router_, off).ok());
    ServerOptions so;
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide.
    so.addr = "127.0.0.1:0";
    // Several workers let one request wait while another is answered.
    so.min_workers = 4;
    so.logger = logging::New("debug", "json", sink_);
    // From the outside in: log, panic recovery, signature check, router. The log is outside the
    // recovery, so it also sees the answer made from a panic, and the recovery covers both the
    // signature check and the handlers.
    server_ = std::make_unique<Server>(
        so, RequestLog(logging::New("debug", "json", sink_),
                       Recover(native_->WithRequestSig(router_->AsHandler())), clock_));
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    // Both checks for null are needed: a test may have reset the tracker, and a setup that stopped
    // early leaves no server.
    if (tracker_) tracker_->Close();
    if (server_) (void)server_->Shutdown(Duration::Seconds(2));
  }

  // An approved signer.
  void AddSigner(const std::string& id, const PhoneKey& key, std::string role = "admin", std::string group = "",
                 std::string push_token = "") {
    core::signer::SignerRecord s;
    s.SignerID = id;
    s.Name = "phone " + id;
    s.PublicKey = key.pub();
    s.KeyType = key.type();
    s.Role = role;
    // Register comes first, and the update then sets approval, role, group and push token on the
    // registered record. The finished record is read back with Get for the insert, so the row and
    // the registry start out equal.
    ASSERT_TRUE(signers_.Register(s).ok());
    signers_.UpdateIfPresent(id, nullptr, [&](core::signer::SignerRecord& r) {
      r.Approved = true;
      r.Role = role;
      r.ServerGroup = group;
      r.PushToken = push_token;
    });
    // Stored too: a change of the signer is made on its row first.
    ASSERT_TRUE(store_->InsertSigner(*signers_.Get(id)).ok());
  }
  // Changes the registry only. The row that AddSigner stored keeps its former role.
  void SetRole(const std::string& id, const std::string& role) {
    ASSERT_TRUE(signers_.UpdateIfPresent(id, nullptr, [&](core::signer::SignerRecord& r) { r.Role = role; }));
  }

  // One request on a fresh connection.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    RawConn c(server_->Port());
    // EXPECT and not ASSERT, because ASSERT can be used only in a function that returns void.
    EXPECT_TRUE(c.connected());
    // The target is sent exactly as given, so the caller does any percent-encoding.
    std::string req = StrCat(method, " ", target, " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n");
    for (const auto& [k, v] : headers) req += StrCat(k, ": ", v, "\r\n");
    // A POST without a body still announces a length of 0, while a GET without one sends neither
    // header.
    if (!body.empty() || method == "POST") req += StrCat("Content-Type: application/json\r\nContent-Length: ", body.size(), "\r\n");
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    // An answer to HEAD may state a length but has no body, so the reader has to be told not to
    // wait for one.
    auto r = c.Read(method == "HEAD");
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.headers = r->headers;
    a.body = r->body;
    if (!a.body.empty()) {
      // A body that is not JSON is no failure here; `json` is just left unset.
      auto v = json::Parse(a.body);
      if (v) a.json = *v;
    }
    return a;
  }

  // The phone's signed request (the request-signature check in front).
  std::vector<std::pair<std::string, std::string>> PhoneHeaders(const std::string& id, const PhoneKey& key,
                                                                const std::string& method, const std::string& path,
                                                                const std::string& body) {
    // Signed with the fake clock's time, the same clock the outer chain was given. Real time plays
    // no part, and advancing the clock makes headers built earlier old.
    const int64_t ts = clock_.Now().Unix();
    // seq_ is shared with PoP and only goes up, so a nonce made here does not repeat within a
    // test.
    const std::string nonce = StrCat("n", ++seq_);
    // The signature covers id, method, path, body, time and nonce. Give Do the same method, path
    // and body, or the signature no longer fits the request.
    return {{"X-Device-Key-ID", id},
            {"X-Sig-Ts", std::to_string(ts)},
            {"X-Sig-Nonce", nonce},
            {"X-Sig", key.Sign(core::sig::NativeRequest(id, method, path, base::AsBytes(body), ts, nonce))}};
  }

  // The browser's proof headers for a session request.
  std::vector<std::pair<std::string, std::string>> PoP(const std::string& token, const std::string& session_id,
                                                       const BrowserKey& bk, const std::string& method,
                                                       const std::string& path, std::string nonce = "") {
    // An empty nonce means the next fresh one. Passing a fixed nonce twice lets a test send a
    // repeat.
    if (nonce.empty()) nonce = StrCat("pop-", ++seq_);
    const std::string ts = std::to_string(clock_.Now().Unix());
    // The token goes into the header, while the signed text names the session by its id. The two
    // must belong to the same login.
    return {{"Authorization", "Bearer " + token},
            {"X-PoP-Ts", ts},
            {"X-PoP-Nonce", nonce},
            {"X-PoP-Sig", bk.Sign(RequestProofText(session_id, method, path, ts, nonce))}};
  }

  // Filled in two stages: init gives the first three members, and the last two stay empty until a
  // poll hands out the session.
  struct Login {
    std::string login_id, nonce, deeplink, token, session_id;
  };
  Answer Init(const BrowserKey* bk, const std::string& ua = "Firefox on Linux") {
    // Without a key both key members are left out and the body is just {"ua_label":"Firefox on
    // Linux"}. The label is inserted unescaped, so it must hold no quotes or backslashes.
    std::string body = "{";
    if (bk != nullptr) body += StrCat("\"browser_pub\":\"", bk->pub_b64(), "\",\"browser_pub_fp\":\"", bk->fp(), "\",");
    body += StrCat("\"ua_label\":\"", ua, "\"}");
    return Do("POST", "/v1/web/session/init", body);
  }
  std::string GrantBody(const std::string& login_id, const std::string& nonce, const std::string& signer,
                        const std::string& fp, int64_t ts, const std::string& sig) {
    // Takes each value separately, so a test can send something other than what was signed. The
    // strings are inserted unescaped; ts is a JSON number.
    return StrCat("{\"login_id\":\"", login_id, "\",\"nonce\":\"", nonce, "\",\"device_key_id\":\"", signer,
                  "\",\"browser_pub_fp\":\"", fp, "\",\"ts\":", ts, ",\"signature\":\"", sig, "\"}");
  }
  Answer Grant(const Login& l, const std::string& signer, const PhoneKey& key, const std::string& fp) {
    // Read once, because the signed text and the body have to carry the same time. The fingerprint
    // is a parameter so that a test can approve a different one from the browser's.
    const int64_t ts = clock_.Now().Unix();
    return Do("POST", "/v1/web/session/approve",
              GrantBody(l.login_id, l.nonce, signer, fp, ts, key.Sign(GrantText(l.login_id, l.nonce, signer, fp, ts))));
  }
  Answer Poll(const std::string& login_id, const BrowserKey* bk) {
    std::vector<std::pair<std::string, std::string>> h;
    // A null key sends the poll with no proof headers. With a key, the very string sent as
    // X-PoP-Ts is also the one signed.
    if (bk != nullptr) {
      const std::string ts = std::to_string(clock_.Now().Unix());
      h = {{"X-PoP-Ts", ts}, {"X-PoP-Sig", bk->Sign(PollProofText(login_id, ts))}};
    }
    return Do("GET", "/v1/web/session/poll?login_id=" + login_id, "", h);
  }
  // A whole login by `signer` for the browser key `bk`.
  Login LogIn(const std::string& signer, const PhoneKey& key, const BrowserKey& bk) {
    // The order is fixed: init creates the login id and nonce, the grant signs over them, and only
    // then can the poll return a session.
    Answer i = Init(&bk);
    EXPECT_EQ(i.status, 200) << i.body;
    Login l{i.json["login_id"].get<std::string>(), i.json["nonce"].get<std::string>(),
            i.json["deeplink"].get<std::string>(), "", ""};
    Answer g = Grant(l, signer, key, bk.fp());
    EXPECT_EQ(g.status, 200) << g.body;
    Answer p = Poll(l.login_id, &bk);
    EXPECT_EQ(p.status, 200) << p.body;
    // If the poll gives no session, token and session_id stay empty. The failed status check above
    // then reports it, and no missing member is read.
    if (p.json.is_object() && p.json.contains("session_token")) {
      l.token = p.json["session_token"].get<std::string>();
      l.session_id = p.json["session_id"].get<std::string>();
    }
    return l;
  }
  // A session GET with its proof.
  Answer SGet(const Login& l, const BrowserKey& bk, const std::string& target) {
    // Only the path is signed: "/a?x=1" is sent whole and signed as "/a". Without a '?' find gives
    // npos and substr returns the whole target.
    const std::string path = target.substr(0, target.find('?'));
    return Do("GET", target, "", PoP(l.token, l.session_id, bk, "GET", path));
  }
  // The path is both sent and signed as it stands, so pass it without a query.
  Answer SPost(const Login& l, const BrowserKey& bk, const std::string& path, const std::string& body) {
    return Do("POST", path, body, PoP(l.token, l.session_id, bk, "POST", path));
  }

  // Looks through the records captured since the fixture was made, including those from before a
  // rebuild. With no member named, the event alone is enough; otherwise one and the same record
  // must have both the event and the value.
  bool Logged(std::string_view event, std::string_view member = "", std::string_view value = "") {
    for (const auto& rec : sink_->Records()) {
      if (rec.value("msg", "") != event) continue;
      if (member.empty()) return true;
      if (rec.contains(std::string(member)) && rec[std::string(member)].is_string() &&
          rec[std::string(member)].get<std::string>() == value) {
        return true;
      }
      // Numbers and booleans are compared by their JSON text, so 403 matches "403" and true
      // matches "true". Strings are handled above, as their JSON text would include the quotes.
      if (rec.contains(std::string(member)) && !rec[std::string(member)].is_string() &&
          rec[std::string(member)].dump() == value) {
        return true;
      }
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the directory outlives the database file
  // kept in it. Keep it above db_.
  kovrin::testing::TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  repo::Store* store_ = nullptr;
  ledger::Ledger* ledger_ = nullptr;
  base::LocalWrites writes_;
  std::unique_ptr<admin::Lane> lane_;
  repo::SignerRegistry signers_;
  repo::EnrolledDeviceRegistry devices_;
  repo::ServerRegistry servers_;
  state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  // Built over sessions_, which has to stay declared above it so that it is made earlier and
  // destroyed later.
  std::unique_ptr<port::NonceGuard> native_nonces_ = state::NewSessionNonceGuard(&sessions_);
  kovrin::testing::FakeCASigner ca_;
  orchestrator::LocalLeader leader_;
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<orchestrator::Orchestrator> engine_;
  std::unique_ptr<admin::Inventory> inventory_;  // on lane_, the server registry and the engine
  cluster::testing::ManualScheduler sched_;
  std::unique_ptr<cluster::Tracker> tracker_;
  TestableConsole console_;
  // Read only in Build: change it in before_build, or call Build again afterwards.
  bool console_on_ = true;
  // The stand-ins of what this gateway leaves out.
  port::NoNotifyConsole no_console_;
  port::NoChangeTracker no_tracker_;
  port::NoUpdateChecker no_updates_;
  port::NoClientPolicyConsole no_client_policy_;
  kovrin::testing::FakeRelayEnroller relay_;
  kovrin::testing::FakeNotifier notifier_;
  FakeActionPusher push_;
  // Build passes the gate by reference, so a test that puts another one here has to build again.
  std::unique_ptr<HoldGate> holds_ = std::make_unique<HoldGate>(kMaxProcessHolds);
  std::unique_ptr<kovrin::testing::SignerChangesFor> signer_changes_;
  std::unique_ptr<kovrin::testing::DeviceChangesKit> device_kit_;
  std::unique_ptr<admin::System> system_;
  int ids_ = 0;
  std::unique_ptr<webadmin::Service> catalogue_;
  std::unique_ptr<SwitchableActions> actions_;
  Config cfg_;
  // The outer chain the process puts in front of the console too.
  api::common::ClientRegistry tally_;
  std::unique_ptr<api::outer::Chain> native_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Router> router_;
  // Declared after the chain, the API and the router, so it is destroyed before them; its handler
  // refers to them.
  std::unique_ptr<Server> server_;
  int seq_ = 0;
};

}  // namespace kovrin::api::console::testing
