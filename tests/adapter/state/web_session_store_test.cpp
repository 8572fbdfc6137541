#include "adapter/state/web_session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::adapter::state {
namespace {

using core::websession::PendingAction;
using core::websession::PendingLogin;
using core::websession::Session;
using testing::FakeClock;

const Duration kLoginTTL = Duration::Minutes(2);
const Duration kSessionTTL = Duration::Minutes(30);
const Duration kNs = Duration::Nanoseconds(1);
// How long a test waits for the janitor before it fails: far beyond what any
// step takes, so that a fault fails the test instead of hanging it.
constexpr std::chrono::seconds kWait(10);

class WebSessionStoreTest : public ::testing::Test {
 protected:
  PendingLogin Login(std::string id, std::string nonce = "n-login") {
    PendingLogin l;
    l.LoginID = std::move(id);
    l.Nonce = std::move(nonce);
    l.BrowserPub = Bytes(65, 4);
    l.BrowserPubFP = "fp";
    l.CreatedAt = clock_.Now();
    l.ExpiresAt = clock_.Now().Add(kLoginTTL);
    l.Status = "pending";
    return l;
  }
  Session NewSession(std::string token) {
    Session s;
    s.SessionID = "sid-" + token;
    s.Token = std::move(token);
    s.SignerID = "ph1";
    s.Role = "admin";
    s.BrowserPub = Bytes(65, 4);
    s.IssuedAt = clock_.Now();
    s.ExpiresAt = clock_.Now().Add(kSessionTTL);
    return s;
  }
  PendingAction Action(std::string id, std::string signer = "ph1") {
    PendingAction a;
    a.ActionID = std::move(id);
    a.SessionID = "sid-1";
    a.SignerID = std::move(signer);
    a.Action = "freeze";
    a.Nonce = "n-action";
    a.Params = {{"mode", json::Value("soft")}};
    a.Details = {"line"};
    a.CreatedAt = clock_.Now();
    a.ExpiresAt = clock_.Now().Add(Duration::Minutes(3));
    a.Status = "pending";
    return a;
  }

  FakeClock clock_;
  WebSessionStore store_{clock_};
};

TEST_F(WebSessionStoreTest, FinalizeLoginAtTheExpiryBoundary) {
  struct Case {
    const char* name;
    Duration after_expiry;
    const char* nonce;
    bool ok;
  } cases[] = {
      {"at the very instant of expiry", Duration(), "n-login", true},
      {"one moment after expiry", kNs, "n-login", false},
      {"well before expiry", -Duration::Minutes(1), "n-login", true},
      {"wrong nonce", Duration(), "n-other", false},
      {"nonce is compared exactly", Duration(), "N-LOGIN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSessionStore store(clock_);
    const PendingLogin login = Login("l1");
    store.CreateLogin(login);
    clock_.Set(login.ExpiresAt.Add(c.after_expiry));
    EXPECT_EQ(store.FinalizeLogin("l1", c.nonce, NewSession("tok")), c.ok);
    auto got = store.LoginSnapshot("l1");
    ASSERT_TRUE(got);
    if (c.ok) {
      EXPECT_EQ(got->Status, "approved");
      EXPECT_EQ(got->SessionToken, "tok");
      EXPECT_EQ(got->SessionID, "sid-tok");
      EXPECT_EQ(got->Role, "admin");
      EXPECT_EQ(got->SignerID, "ph1");
      EXPECT_TRUE(store.Session("tok"));
    } else {
      EXPECT_EQ(got->Status, "pending");
      EXPECT_EQ(got->SessionToken, "");
      EXPECT_FALSE(store.Session("tok"));
    }
    clock_.Set(login.CreatedAt);
  }
  EXPECT_FALSE(store_.FinalizeLogin("absent", "n", NewSession("t")));
}

TEST_F(WebSessionStoreTest, RacingLoginsStopAtTheBound) {
  constexpr size_t kLimit = 50;
  std::atomic<size_t> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (store_.CreateLoginBelow(Login(StrCat("l", t, "-", i)), kLimit)) ++stored;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), kLimit);
  // An expired or finished login leaves room.
  clock_.Advance(Duration::Hours(1));
  EXPECT_TRUE(store_.CreateLoginBelow(Login("late"), kLimit));
  EXPECT_FALSE(store_.CreateLoginBelow(Login("none"), 0));
}

TEST_F(WebSessionStoreTest, OneLoginOpensOneSession) {
  store_.CreateLogin(Login("l1"));
  ASSERT_TRUE(store_.FinalizeLogin("l1", "n-login", NewSession("first")));
  EXPECT_FALSE(store_.FinalizeLogin("l1", "n-login", NewSession("second")));
  EXPECT_EQ(store_.LoginSnapshot("l1")->SessionToken, "first");
  EXPECT_TRUE(store_.Session("first"));
  EXPECT_FALSE(store_.Session("second"));
}

TEST_F(WebSessionStoreTest, SessionExpiresAndIsRemovedOnRead) {
  store_.CreateLogin(Login("l1"));
  const Session s = NewSession("tok");
  ASSERT_TRUE(store_.FinalizeLogin("l1", "n-login", s));
  clock_.Set(s.ExpiresAt);
  auto at = store_.Session("tok");
  ASSERT_TRUE(at) << "still valid at the instant of expiry";
  EXPECT_EQ(at->SessionID, "sid-tok");
  EXPECT_EQ(at->BrowserPub, s.BrowserPub);
  EXPECT_TRUE(at->ElevatedUntil.IsZero());

  clock_.Set(s.ExpiresAt.Add(kNs));
  EXPECT_FALSE(store_.Session("tok"));
  clock_.Set(s.IssuedAt);  // back in time: the expired read removed it already
  EXPECT_FALSE(store_.Session("tok"));

  ASSERT_TRUE(store_.FinalizeLogin("l1", "n-login", s) == false);
  store_.CreateLogin(Login("l2"));
  ASSERT_TRUE(store_.FinalizeLogin("l2", "n-login", NewSession("tok2")));
  store_.DeleteSession("tok2");
  store_.DeleteSession("tok2");
  EXPECT_FALSE(store_.Session("tok2"));
}

TEST_F(WebSessionStoreTest, NonceWindow) {
  const Duration window = Duration::Minutes(10);
  const Time start = clock_.Now();
  EXPECT_TRUE(store_.UseNonce("native:abc", window));
  EXPECT_FALSE(store_.UseNonce("native:abc", window));
  EXPECT_TRUE(store_.UseNonce("web:abc", window)) << "prefixes keep callers apart";
  clock_.Set(start.Add(window - kNs));
  EXPECT_FALSE(store_.UseNonce("native:abc", window));
  clock_.Set(start.Add(window));
  EXPECT_TRUE(store_.UseNonce("native:abc", window)) << "accepted again once the window has passed";
  EXPECT_FALSE(store_.UseNonce("native:abc", window));
}

TEST_F(WebSessionStoreTest, BeginApproveClaimsOnce) {
  store_.CreateAction(Action("a1"));
  EXPECT_FALSE(store_.BeginApprove("a1", "wrong"));
  EXPECT_EQ(store_.ActionSnapshot("a1")->Status, "pending");
  auto first = store_.BeginApprove("a1", "n-action");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "approving");
  EXPECT_EQ(first->Params.at("mode"), json::Value("soft"));
  EXPECT_FALSE(store_.BeginApprove("a1", "n-action"));
  EXPECT_FALSE(store_.BeginApprove("absent", "n-action"));

  // A failed action cannot be claimed.
  store_.CreateAction(Action("a2"));
  store_.CompleteAction("a2", {}, "boom");
  EXPECT_FALSE(store_.BeginApprove("a2", "n-action"));

  // Expiry boundary.
  const PendingAction a3 = Action("a3");
  store_.CreateAction(a3);
  store_.CreateAction(Action("a4"));
  clock_.Set(a3.ExpiresAt);
  EXPECT_TRUE(store_.BeginApprove("a3", "n-action"));
  clock_.Set(a3.ExpiresAt.Add(kNs));
  EXPECT_FALSE(store_.BeginApprove("a4", "n-action"));
}

TEST_F(WebSessionStoreTest, CompleteActionOutcomes) {
  using Map = std::map<std::string, json::Value>;
  store_.CreateAction(Action("a1"));
  store_.CompleteAction("a1", Map{{"ok", json::Value(true)}}, "went wrong");
  auto a = store_.ActionSnapshot("a1");
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->Err, "went wrong");
  EXPECT_TRUE(a->Result.empty()) << "a failure ignores the result";

  store_.CompleteAction("a1", Map{{"ok", json::Value(true)}}, "");
  a = store_.ActionSnapshot("a1");
  EXPECT_EQ(a->Status, "done") << "a later outcome overwrites an earlier one";
  EXPECT_EQ(a->Result, (Map{{"ok", json::Value(true)}}));
  EXPECT_EQ(a->Err, "went wrong") << "Err stays";

  store_.CompleteAction("absent", {}, "x");
  EXPECT_FALSE(store_.ActionSnapshot("absent"));
}

TEST_F(WebSessionStoreTest, PendingActionsForSigner) {
  for (const char* id : {"pending", "approving", "done", "failed", "expired", "other-signer"}) {
    store_.CreateAction(Action(id, std::string(id) == "other-signer" ? "ph2" : "ph1"));
  }
  (void)store_.BeginApprove("approving", "n-action");
  store_.CompleteAction("done", {}, "");
  store_.CompleteAction("failed", {}, "e");
  PendingAction later = Action("later");
  later.ExpiresAt = clock_.Now().Add(Duration::Minutes(5));
  store_.CreateAction(later);
  clock_.Advance(Duration::Minutes(3));  // "expired" and the others of 3 minutes: now == ExpiresAt

  std::vector<std::string> ids;
  for (const auto& a : store_.PendingActionsForSigner("ph1")) ids.push_back(a.ActionID);
  EXPECT_EQ(ids, std::vector<std::string>{"later"}) << "an action at its expiry instant is no longer offered";
  clock_.Advance(-Duration::Minutes(1));
  ids.clear();
  for (const auto& a : store_.PendingActionsForSigner("ph1")) ids.push_back(a.ActionID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"expired", "later", "pending"}));
  EXPECT_TRUE(store_.PendingActionsForSigner("PH1").empty());
}

TEST_F(WebSessionStoreTest, CopiesAreNeverWrittenBack) {
  store_.CreateAction(Action("a1"));
  auto copy = store_.ActionSnapshot("a1");
  copy->Status = "done";
  copy->Params["mode"] = json::Value("hard");
  copy->Details.push_back("more");
  auto again = store_.ActionSnapshot("a1");
  EXPECT_EQ(again->Status, "pending");
  EXPECT_EQ(again->Params.at("mode"), json::Value("soft"));
  EXPECT_EQ(again->Details.size(), 1u);
  EXPECT_FALSE(store_.LoginSnapshot("absent"));
}

TEST_F(WebSessionStoreTest, SweepBoundaries) {
  const Time t0 = clock_.Now();
  const Duration grace = kWebSessionGrace;
  auto fill = [&](const std::string& tag) {
    PendingLogin l = Login("l-" + tag);
    store_.CreateLogin(l);
    if (tag == "approved") {
      ASSERT_TRUE(store_.FinalizeLogin(l.LoginID, l.Nonce, NewSession("tok-" + tag)));
    }
    store_.CreateAction(Action("a-" + tag));
    ASSERT_TRUE(store_.UseNonce("n-" + tag, Duration::Minutes(10)));
  };
  fill("pending");
  fill("approved");
  (void)store_.BeginApprove("a-approved", "n-action");
  store_.CompleteAction("a-approved", {}, "");

  // At ExpiresAt plus 2 minutes logins and actions of any status stay.
  clock_.Set(t0.Add(kLoginTTL).Add(grace));
  store_.Sweep();
  EXPECT_TRUE(store_.LoginSnapshot("l-pending"));
  auto approved = store_.LoginSnapshot("l-approved");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->SessionToken, "tok-approved") << "the browser can still collect its token";
  clock_.Set(t0.Add(kLoginTTL).Add(grace).Add(kNs));
  store_.Sweep();
  EXPECT_FALSE(store_.LoginSnapshot("l-pending"));
  EXPECT_FALSE(store_.LoginSnapshot("l-approved"));
  EXPECT_TRUE(store_.ActionSnapshot("a-pending"));

  clock_.Set(t0.Add(Duration::Minutes(3)).Add(grace));
  store_.Sweep();
  EXPECT_TRUE(store_.ActionSnapshot("a-approved"));
  clock_.Set(t0.Add(Duration::Minutes(3)).Add(grace).Add(kNs));
  store_.Sweep();
  EXPECT_FALSE(store_.ActionSnapshot("a-pending"));
  EXPECT_FALSE(store_.ActionSnapshot("a-approved"));

  // Nonces go right after their instant: afterwards the same key is new.
  clock_.Set(t0.Add(Duration::Minutes(10)));
  store_.Sweep();
  clock_.Set(t0);
  EXPECT_FALSE(store_.UseNonce("n-pending", Duration::Minutes(10))) << "kept at its instant";
  clock_.Set(t0.Add(Duration::Minutes(10)).Add(kNs));
  store_.Sweep();
  clock_.Set(t0);
  EXPECT_TRUE(store_.UseNonce("n-pending", Duration::Minutes(10))) << "swept once past its instant";

  // Sessions go right after their expiry, before any read.
  clock_.Set(t0.Add(kSessionTTL));
  store_.Sweep();
  clock_.Set(t0);
  EXPECT_TRUE(store_.Session("tok-approved"));
  clock_.Set(t0.Add(kSessionTTL).Add(kNs));
  store_.Sweep();
  clock_.Set(t0);
  EXPECT_FALSE(store_.Session("tok-approved"));
}

// Counts the janitor's sweeps and lets a test wait for the next one.
class SweepWatch {
 public:
  void Note() {
    std::lock_guard lock(mu_);
    ++sweeps_;
    cv_.notify_all();
  }
  // Waits until more than `seen` sweeps happened, for at most kWait; returns
  // whether they did.
  bool WaitPast(int seen) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return sweeps_ > seen; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return sweeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sweeps_ = 0;
};

TEST(WebSessionJanitor, SweepsOnItsOwnAndStopsOnClose) {
  FakeClock clock;
  SweepWatch watch;
  WebSessionStoreOptions options;
  options.janitor_period = Duration::Milliseconds(1);
  options.after_sweep = [&] { watch.Note(); };
  WebSessionStore store(clock, options);

  PendingLogin l;
  l.LoginID = "l1";
  l.Status = "pending";
  l.ExpiresAt = clock.Now().Add(kLoginTTL);
  store.CreateLogin(l);
  store.StartJanitor();
  store.StartJanitor();  // once per store
  ASSERT_TRUE(watch.WaitPast(0)) << "the janitor never swept";
  EXPECT_TRUE(store.LoginSnapshot("l1")) << "nothing has run out yet";

  clock.Advance(kLoginTTL + kWebSessionGrace + kNs);
  // Sweep number c+1 may have read the clock before it moved; c+2 starts
  // after c+1 has ended, so after the move.
  ASSERT_TRUE(watch.WaitPast(watch.count() + 1)) << "the janitor stopped sweeping";
  EXPECT_FALSE(store.LoginSnapshot("l1"));

  store.Close();
  const int after_close = watch.count();
  store.Close();  // a second call does nothing
  store.StartJanitor();  // nor does starting again
  store.CreateLogin(l);  // already past its sweep time, but nothing sweeps any more
  EXPECT_TRUE(store.LoginSnapshot("l1")) << "operations keep working after Close";
  EXPECT_TRUE(store.UseNonce("k", Duration::Seconds(1)));
  EXPECT_EQ(watch.count(), after_close);
}

// Runs `f` on a thread of its own and reports whether it returned within
// kWait. A call still running then is left behind, so the test fails instead
// of hanging; whatever `f` uses must be owned by it.
bool ReturnsInTime(std::function<void()> f) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread runner([f = std::move(f), returned] {
    f();
    returned->set_value();
  });
  if (done.wait_for(kWait) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

TEST(WebSessionJanitor, DestructorStopsAWaitingJanitorAtOnce) {
  // Owned by the calls below, which may outlive the test if they hang.
  struct World {
    FakeClock clock;
    std::atomic<int> sweeps{0};
    std::unique_ptr<WebSessionStore> store;
  };
  auto world = std::make_shared<World>();
  WebSessionStoreOptions options;
  options.janitor_period = Duration::Hours(1);
  options.after_sweep = [w = world.get()] { ++w->sweeps; };
  world->store = std::make_unique<WebSessionStore>(world->clock, options);
  world->store->StartJanitor();
  ASSERT_TRUE(ReturnsInTime([world] { world->store.reset(); }))
      << "the destructor did not stop a janitor waiting on its one-hour period";
  EXPECT_EQ(world->sweeps, 0) << "stopping is not a sweep";

  // Without a janitor, Close and the destructor return at once as well.
  world->store = std::make_unique<WebSessionStore>(world->clock, options);
  ASSERT_TRUE(ReturnsInTime([world] {
    world->store->Close();
    world->store.reset();
  }));
  EXPECT_EQ(world->sweeps, 0);
}

TEST(WebSessionConcurrency, OneWinnerPerActionAndLogin) {
  FakeClock clock;
  WebSessionStore store(clock);
  constexpr int kActions = 200;
  constexpr int kThreads = 6;
  for (int i = 0; i < kActions; ++i) {
    PendingAction a;
    a.ActionID = StrCat("a", i);
    a.SignerID = "ph1";
    a.Nonce = "n";
    a.Status = "pending";
    a.ExpiresAt = clock.Now().Add(Duration::Minutes(3));
    store.CreateAction(a);
    PendingLogin l;
    l.LoginID = StrCat("l", i);
    l.Nonce = "n";
    l.Status = "pending";
    l.ExpiresAt = clock.Now().Add(kLoginTTL);
    store.CreateLogin(l);
  }
  store.StartJanitor();
  std::atomic<int> action_wins{0}, login_wins{0}, nonce_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kActions; ++i) {
        if (store.BeginApprove(StrCat("a", i), "n")) {
          action_wins.fetch_add(1);
          store.CompleteAction(StrCat("a", i), {{"by", json::Value(t)}}, "");
        }
        Session s;
        s.Token = StrCat("tok", i, "-", t);
        s.ExpiresAt = clock.Now().Add(kSessionTTL);
        if (store.FinalizeLogin(StrCat("l", i), "n", s)) login_wins.fetch_add(1);
        if (store.UseNonce(StrCat("nonce", i), Duration::Minutes(10))) nonce_wins.fetch_add(1);
        (void)store.PendingActionsForSigner("ph1");
        (void)store.Session(s.Token);
      }
    });
  }
  for (auto& th : threads) th.join();
  store.Close();
  EXPECT_EQ(action_wins.load(), kActions);
  EXPECT_EQ(login_wins.load(), kActions);
  EXPECT_EQ(nonce_wins.load(), kActions);
  for (int i = 0; i < kActions; ++i) EXPECT_EQ(store.ActionSnapshot(StrCat("a", i))->Status, "done");
}

}  // namespace
}  // namespace kovrin::adapter::state
