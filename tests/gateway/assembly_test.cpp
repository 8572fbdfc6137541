// The assembly's hooks and adapters, and the shutdown order of the whole
// gateway: change hooks reaching the tracker, dead push tokens, the CA's
// version, the ledger adapter of the admin actions, the client-policy
// adapter, the notification console address; a shutdown that stops
// accepting, answers the parked polls, lets a slow request finish against
// live components and signs an approval taken before it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/hooks.h"
#include "gateway/server.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "support/ca_peer/test_ca.h"
#include "support/capture_sink.h"
#include "support/signer_changes.h"
#include "support/test_units.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using base::StrCat;

using kovrin::testing::Eventually;

// Settings for a gateway that keeps its database and key file under dir, so dir must outlive the
// gateway. Port 0 lets the kernel choose a free port; a test that connects has to ask the running
// server for the real address.
Config SQLiteConfig(const kovrin::testing::TempDir& dir) {
  Config cfg = DefaultConfig();
  cfg.DBDriver = "sqlite";
  cfg.DBPath = dir.Sub("gateway.db");
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.UpdateCheckEnabled = false;
  return cfg;
}

TEST(ChangeHooks, ReachTheTrackerOnceItExists) {
  ChangeHooks hooks;
  auto sink = std::make_shared<kovrin::testing::CaptureSink>();
  const logging::Logger log(logging::Level::kInfo, logging::Format::kJSON, sink);
  // The callbacks are made before any tracker exists, yet must reach the one set later. They
  // therefore have to look it up through hooks when called, and hooks must outlive them.
  auto on_freeze = hooks.OnFreezeChange(log);
  auto on_ledger = hooks.OnLedgerChange();
  auto on_record = hooks.OnRecordChange();
  auto on_notify = hooks.OnNotifyStoreChange();
  auto on_policy = hooks.OnClientPolicyChange();

  adapter::cluster::Tracker tracker({});
  const core::changes::Table start = tracker.Current().Revisions;
  // A freeze before the tracker exists is logged and bumps nothing.
  freeze::FreezeEvent ev;
  ev.Details = "before the tracker";
  on_freeze(freeze::State::kSoftFreeze, ev);
  on_ledger("approval");
  // Equal tables show that neither the freeze nor the ledger change was kept back and applied to
  // the tracker.
  EXPECT_EQ(tracker.Current().Revisions, start);
  const auto frozen = sink->Records("freeze_state_changed");
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0]["level"], "WARN");
  EXPECT_EQ(frozen[0]["component"], "freeze");
  EXPECT_EQ(frozen[0]["state"], "soft_freeze");
  EXPECT_EQ(frozen[0]["details"], "before the tracker");

  hooks.SetTracker(&tracker);
  // Pairs a callback with the revision kind it is expected to raise.
  struct Bump {
    std::string kind;
    std::function<void()> call;
  };
  // The freeze callback is given no kind and must supply "freeze" itself. The record callback
  // takes a kind, an operation and an ID, and the kind alone selects the revision.
  const std::vector<Bump> bumps = {
      {"freeze", [&] { on_freeze(freeze::State::kNormal, ev); }},
      {"approval", [&] { on_ledger("approval"); }},
      {"rule", [&] { on_record("rule", "update", "r-1"); }},
      {"notify_channels", [&] { on_notify("notify_channels"); }},
      {"client_policy", [&] { on_policy("client_policy"); }},
  };
  for (const auto& b : bumps) {
    SCOPED_TRACE(b.kind);
    const core::changes::Table before = tracker.Current().Revisions;
    b.call();
    const core::changes::Table after = tracker.Current().Revisions;
    ASSERT_TRUE(after.count(b.kind));
    // A kind not yet in the table counts as 0, so its first bump must give a positive revision.
    EXPECT_GT(after.at(b.kind), before.count(b.kind) ? before.at(b.kind) : 0);
    for (const auto& [kind, rev] : after) {
      // Kinds already present must keep their revision, which catches a callback that bumps more
      // than its own. A kind that first appears in this step is not compared.
      if (kind != b.kind && before.count(kind)) {
        EXPECT_EQ(rev, before.at(kind)) << kind;
      }
    }
  }
}

// Every writer of the assembled gateway bumps its kind: the notification
// channel store and the client-policy store too.
TEST(GatewayAssembly, StoresOfChannelsAndPoliciesBumpTheTracker) {
  // Declared before the server, so the directory is removed after the server that has its files
  // open is destroyed.
  kovrin::testing::TempDir dir;
  auto server = NewServer(SQLiteConfig(dir));
  ASSERT_TRUE(server) << server.error().message();
  GatewayServer& gw = **server;
  // Reads a revision from a fresh snapshot on each call, with 0 for a kind that has never been
  // bumped. Comparing values taken before and after a write therefore works for a first write too.
  auto rev = [&](const char* kind) {
    auto r = gw.changes().Current().Revisions;
    return r.count(kind) ? r.at(kind) : 0;
  };
  ASSERT_NE(gw.client_policy(), nullptr);
  const int64_t policy = rev("client_policy");
  core::device::ClientPolicy p;
  p.Component = "zor-client";
  p.MinVersion = "1.2.0";
  p.Deadline = base::SystemClock().Now().UTC().Truncate(Duration::Seconds(1));
  p.SetAt = p.Deadline;
  ASSERT_TRUE(gw.client_policy()->SetClientPolicy(p));
  // The store was reached through the gateway, so a higher revision proves that NewServer
  // connected its change hook to the tracker.
  EXPECT_GT(rev("client_policy"), policy);
  ASSERT_TRUE(gw.client_policy()->ClientPolicy("zor-client").has_value());

  const int64_t channels = rev("notify_channels");
  core::notify::Channel c;
  c.ID = "nc_1";
  c.Kind = "webhook";
  c.Name = "ops";
  c.Enabled = true;
  c.Config = {{"url", "https://hooks.example.com/x"}};
  c.Health = "unknown";
  c.CreatedAt = base::SystemClock().Now().UTC().Truncate(Duration::Seconds(1));
  c.UpdatedAt = c.CreatedAt;
  ASSERT_TRUE(gw.notify_store().SaveNotifyChannel(c));
  EXPECT_GT(rev("notify_channels"), channels);
  // Start was never called on this gateway; Shutdown must still succeed.
  EXPECT_TRUE(gw.Shutdown(Duration()));
}

TEST(GatewayAssembly, ClientPolicySwitchedOff) {
  kovrin::testing::TempDir dir;
  Config cfg = SQLiteConfig(dir);
  cfg.ClientPolicyDisabled = true;
  const logging::Logger before = logging::Default();
  auto sink = std::make_shared<kovrin::testing::CaptureSink>();
  // The warning is logged while NewServer runs, so the capturing logger has to be the default
  // before that call. The earlier one is put back before the assertions, which may leave the test
  // early.
  logging::SetDefault(logging::Logger(logging::Level::kInfo, logging::Format::kJSON, sink));
  auto server = NewServer(cfg);
  logging::SetDefault(before);
  ASSERT_TRUE(server) << server.error().message();
  // With the policy switched off both accessors return null, so code that uses them has to check
  // first.
  EXPECT_EQ((*server)->client_policy(), nullptr);
  EXPECT_EQ((*server)->policy_store(), nullptr);
  const auto off = sink->Records("client_policy_disabled");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["level"], "WARN");
  EXPECT_EQ(off[0]["component"], "gateway");
  EXPECT_EQ(off[0]["note"], "minimum client versions are not enforced and cannot be changed");
}

TEST(Hooks, DeadPushTokenAndCASighting) {
  kovrin::testing::TempDir dir;
  auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("gw.db")), {});
  ASSERT_TRUE(db);
  auto units = kovrin::testing::TestUnits::Open(**db);
  ASSERT_TRUE(units) << units.error().message();
  // Borrowed from units, which owns the store and has to outlive this pointer.
  adapter::repo::Store* store = &(*units)->store();
  int saves = 0;
  // Counts changes of kind "signer" alone: the comparison adds 1 for a match and 0 otherwise.
  store->SetOnChange([&](std::string_view kind, std::string_view, std::string_view) { saves += kind == "signer"; });
  adapter::repo::SignerRegistry reg;
  // Ties the registry in memory to the units that write the rows, so the checks below can compare
  // both sides after a change.
  kovrin::testing::SignerChangesFor changes(reg, **units, (*units)->writes());
  core::signer::SignerRecord s;
  s.SignerID = "phone-1";
  s.PublicKey = Bytes(32, 1);
  s.KeyType = "ed25519";
  s.PushToken = "aabbccdd";
  ASSERT_TRUE(store->InsertSigner(s));
  reg.Replace(s);
  // The insert above may have been counted, so the count restarts before the calls under test.
  saves = 0;

  OnPushTokenUnregistered(changes.changes(), "00112233");  // nobody holds it
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(reg.Get("phone-1")->PushToken, "aabbccdd");
  OnPushTokenUnregistered(changes.changes(), "aabbccdd");
  // One save for one holder, and the token is then gone from the registry and, as the reload
  // shows, from the row.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(reg.Get("phone-1")->PushToken, "");
  auto loaded = store->LoadSigners();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].PushToken, "");
  // A change that could not be made leaves the token in memory as in its row.
  ASSERT_TRUE(store->SaveSigner(s));
  // s still holds the token, so row and registry both carry it again before the commit that is
  // made to fail.
  reg.Replace(s);
  (*units)->FailNextCommit();
  OnPushTokenUnregistered(changes.changes(), "aabbccdd");
  EXPECT_EQ(reg.Get("phone-1")->PushToken, "aabbccdd");
  loaded = store->LoadSigners();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].PushToken, "aabbccdd");

  // The approver lookup of the rule checks.
  const auto role = ApproverRole(reg);
  // An empty string means a known signer with no role set, while nullopt means that nobody has
  // that ID. Callers must keep the two apart.
  EXPECT_EQ(role("phone-1"), std::optional<std::string>(""));
  EXPECT_EQ(role("nobody"), std::nullopt);

  std::vector<std::pair<std::string, std::string>> seen;
  NoteCASighting({}, "ca/2.0");  // no client API yet: nothing happens
  NoteCASighting([&](std::string_view n, std::string_view v) { seen.emplace_back(n, v); }, "ca/2.0");
  // One entry from two calls: the call with an empty function recorded nothing. The name
  // "ca-service" comes from NoteCASighting, as the caller passes just the version.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("ca-service"), std::string("ca/2.0")));
}

TEST(Hooks, ClientPolicyOverviewWithAndWithoutReleases) {
  kovrin::testing::TempDir dir;
  auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("gw.db")), {});
  ASSERT_TRUE(db);
  kovrin::testing::FakeClock clock(base::Time::FromUnix(1800000000));
  auto store = adapter::repo::NewClientPolicyStore(**db, clock);
  ASSERT_TRUE(store) << store.error().message();
  adapter::repo::EnrolledDeviceRegistry devices;
  for (auto [id, version] : {std::pair{"d-1", "1.0.0"}, std::pair{"d-2", "2.1.0"}}) {
    core::device::EnrolledDevice d;
    d.DeviceID = id;
    d.Approved = true;
    // Spelled in another case than the policy's "zor-client". Both machines are still counted
    // under that component below, so names have to match without regard to case.
    d.ClientName = "ZOR-Client";
    d.ClientVersion = version;
    d.EnrolledAt = clock.Now();
    devices.Replace(d);
  }
  core::device::ClientPolicy p;
  p.Component = "zor-client";
  p.MinVersion = "2.0.0";
  // One hour before the fake clock's present, so the deadline has passed and the policy must be
  // reported as enforcing.
  p.Deadline = clock.Now().Add(-Duration::Hours(1));
  p.SetAt = p.Deadline;
  ASSERT_TRUE((*store)->SetClientPolicy(p));

  // The empty function stands for having no release lookup; Latest must then be empty for each
  // component instead of the call failing.
  ClientPolicyAdmin plain(**store, devices, {}, clock);
  const auto without = plain.ClientPolicyOverview(clock.Now());
  ClientPolicyAdmin with(**store, devices, [](std::string_view c) { return c == "zor-client" ? "2.2.0" : ""; }, clock);
  const auto released = with.ClientPolicyOverview(clock.Now());
  ASSERT_FALSE(without.Components.empty());
  // The loop reads both lists at the same index, so their lengths have to be equal before it
  // starts.
  ASSERT_EQ(without.Components.size(), released.Components.size());
  for (size_t i = 0; i < without.Components.size(); ++i) {
    const auto& a = without.Components[i];
    const auto& b = released.Components[i];
    SCOPED_TRACE(a.Component);
    EXPECT_EQ(a.Latest, "");
    EXPECT_EQ(b.Latest, a.Component == "zor-client" ? "2.2.0" : "");
    if (a.Component == "zor-client") {
      EXPECT_TRUE(a.Enforcing);
      EXPECT_EQ(a.Machines, 2);
      // With a minimum of 2.0.0, d-1 at 1.0.0 is below and d-2 at 2.1.0 is not: one machine of
      // two.
      EXPECT_EQ(a.MachinesBelow, 1);
    }
  }
  EXPECT_EQ(with.Fleet().size(), 2u);
  EXPECT_EQ(with.Fleet()[0].DeviceID, "d-1");
}

TEST(Hooks, NotifyConsoleURL) {
  struct Row {
    std::string configured;
    std::vector<std::string> origins;
    std::string want;
  };
  // A configured address wins over the origins. Otherwise the first origin that is neither empty
  // nor "*" is used as written: the second row skips "*" and "" and keeps the trailing slash. With
  // no such origin the result is empty.
  const std::vector<Row> rows = {
      {"https://console.example.org", {"https://other.example.org"}, "https://console.example.org"},
      {"", {"*", "", "https://console.example.org/"}, "https://console.example.org/"},
      {"", {"*"}, ""},
      {"", {}, ""},
      {"", {"", "https://a.example", "https://b.example"}, "https://a.example"},
  };
  for (const auto& r : rows) {
    Config cfg = DefaultConfig();
    cfg.NotifyConsoleURL = r.configured;
    cfg.WebAllowedOrigins = r.origins;
    EXPECT_EQ(NotifyConsoleURL(cfg), r.want) << r.configured << " " << r.origins.size();
  }
  Config cfg = DefaultConfig();
  // With no path configured, the key goes into the directory of the gateway key, under its own
  // file name. A configured path is taken unchanged.
  EXPECT_EQ(NotifySecretKeyPath(cfg, "/var/lib/kovrin/gateway_key.pem"), "/var/lib/kovrin/notify_secret.key");
  cfg.NotifySecretKeyPath = "/etc/kovrin/notify.key";
  EXPECT_EQ(NotifySecretKeyPath(cfg, "/var/lib/kovrin/gateway_key.pem"), "/etc/kovrin/notify.key");
}

// A plain HTTP/1.1 GET; the status code, or -1 when the connection failed
// or ended without an answer.
int HttpGet(const std::string& addr, const std::string& path) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Limits each read to 30 seconds, so a gateway that never answers yields -1 instead of hanging
  // the test.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // "Connection: close" is needed because the loop below reads until the peer closes; on a
  // connection kept alive it would wait for the timeout.
  const std::string req = StrCat("GET ", path, " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters long, with the three status digits at offset 9. Anything
  // shorter cannot hold a status.
  if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return -1;
  return std::stoi(got.substr(9, 3));
}

// True when no new TCP connection can be made to addr. It sends no request, so it can be polled
// while the gateway shuts down.
bool Refused(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  ::close(fd);
  return refused;
}

// The request and approval in the shutdown test must fit this rule: any device, server "srv-1",
// principal "root". The chain has a single tier, so one approval by "signer-a" completes it.
core::access::ConditionAccessRule Rule() {
  core::access::ConditionAccessRule r;
  r.ID = "r-1";
  r.Name = "rule r-1";
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "signer-a", "Alice"}};
  r.TTLSeconds = 3600;
  return r;
}

// The order of the shutdown, seen from the components: the listener takes
// no connection once the parked polls have answered; a slow request still
// finishes after that, against a ledger and a CA link that are open; an
// approval taken before the shutdown is signed by the CA, not denied by a
// hub closed under it; afterwards the ledger and the CA link are closed.
TEST(GatewayShutdownOrder, StopsAcceptingDrainsThenClosesComponents) {
  kovrin::testing::TempDir dir;
  {
    // Saves the rule in the file that SQLiteConfig names, before the gateway is built on it. The
    // scope closes this handle first.
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("gateway.db")), {});
    ASSERT_TRUE(db);
    auto store = adapter::repo::New(**db);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SaveRule(Rule()));
  }
  Config cfg = SQLiteConfig(dir);
  // The test CA has to present the same token to be let in.
  cfg.CAToken = "tok";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  // Searches the whole list, so an event noted before the call counts as well. Returns false after
  // 30 seconds without it.
  auto wait_for = [&](const std::string& e) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  };
  // Holds the slow handler inside its request until the test sets the promise, so the test and not
  // timing decides when that request goes on.
  std::promise<void> release_slow;
  std::shared_future<void> released = release_slow.get_future().share();
  // The handler runs after slow_route has returned, so it reaches the gateway through this pointer
  // and not through that call's parameter.
  GatewayServer* gw_ptr = nullptr;
  auto slow_route = [&](GatewayServer& gw) {
    gw_ptr = &gw;
    ASSERT_TRUE(gw.mux().Handle("GET /v1/test/slow", [&](adapter::httpapi::Request&) {
      note("slow_entered");
      released.wait();
      core::ledger::NewEntryParams p{.Action = "UPDATE", .ResourceType = "rule", .ResourceID = "r-1"};
      // The append and the link check come after the release, so they show whether the ledger and
      // the hub are still open late in the shutdown. The result is noted as an event because the
      // handler runs on another thread.
      note(gw_ptr->ledger().Append(p) ? "slow_ledger_open" : "slow_ledger_closed");
      note(gw_ptr->ca_hub().IsConnected() ? "slow_ca_connected" : "slow_ca_gone");
      adapter::httpapi::JSONObject body;
      body.Set("ok", true);
      return adapter::httpapi::WriteJSON(200, body);
    }));
  };
  auto server = NewServer(cfg, {slow_route});
  ASSERT_TRUE(server) << server.error().message();
  GatewayServer& gw = **server;
  // Start has a thread of its own, since the test goes on while the gateway serves. It is joined
  // once Shutdown has returned.
  std::thread serving([&] { EXPECT_TRUE(gw.Start()); });
  std::string addr;
  // The address is empty until the listener is bound, and with port 0 the real port is not known
  // earlier.
  ASSERT_TRUE(Eventually([&] { return !(addr = gw.Addr()).empty(); }));

  kovrin::testing::TestCAOptions o;
  o.url = StrCat("ws://", addr, "/v1/ca/ws");
  o.token = "tok";
  o.sign = kovrin::testing::TestCAOptions::Mode::kFixed;
  o.fixed_certificate = "ssh-ed25519-cert-v01@openssh.com AAAA signed-after-the-signal";
  // Delays the CA's answer by 1.5 seconds, so that the shutdown can begin while the approved
  // request is still unsigned.
  o.sign_delay = Duration::Milliseconds(1500);
  kovrin::testing::TestCA ca(o);
  ASSERT_TRUE(ca.Start());
  ASSERT_TRUE(Eventually([&] { return gw.ca_hub().IsConnected(); }));

  // A parked long poll, a slow request in progress, an approval whose
  // signing waits for the CA.
  auto parked = gw.changes().WaitAsync(gw.changes().Current().Revisions, Duration::Seconds(60),
                                       [&](port::WaitOutcome) { note("poll_answered"); });
  std::future<int> slow = std::async(std::launch::async, [&] { return HttpGet(addr, "/v1/test/slow"); });
  // The handler must be running before the shutdown starts; a request that came later could find
  // the listener closed.
  ASSERT_TRUE(wait_for("slow_entered"));
  orchestrator::Orchestrator& engine = gw.orchestrator();
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "req-1",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = "127.0.0.1"}));
  ASSERT_TRUE(engine.StoreEphemeralKey("req-1", Bytes(32, 7)));
  // Tier 1 is the whole chain of the rule, so this one approval is enough to send the request to
  // the CA.
  ASSERT_TRUE(engine.ProcessApproval("req-1", core::access::ApprovalSignature{.ApproverKeyID = "signer-a",
                                                                              .Signature = Bytes(64, 1),
                                                                              .Tier = 1,
                                                                              .Decision = "approve",
                                                                              .Timestamp = base::SystemClock().Now()}));
  // The CA now has the signing request but is still holding back its answer, which is the state
  // the shutdown has to cope with.
  ASSERT_TRUE(ca.WaitRequests(1));

  // Runs on another thread because it has to wait for the slow request, and that is released
  // further down. Called directly, it would block the test until its 30 seconds ran out.
  std::future<Status> shutdown =
      std::async(std::launch::async, [&] { return gw.Shutdown(Duration::Seconds(30)); });
  ASSERT_TRUE(wait_for("poll_answered"));
  EXPECT_TRUE(Eventually([&] { return Refused(addr); })) << "the listener still accepts";
  // Released after the check that new connections fail, so the rest of the slow request runs when
  // the gateway has already stopped accepting.
  release_slow.set_value();
  EXPECT_EQ(slow.get(), 200);
  ASSERT_TRUE(shutdown.get());
  serving.join();
  {
    std::lock_guard lock(mu);
    // The full list is compared, so an extra event, another order, or a "closed" or "gone" result
    // from the handler fails the test.
    EXPECT_EQ(events, (std::vector<std::string>{"slow_entered", "poll_answered", "slow_ledger_open",
                                                "slow_ca_connected"}));
  }
  // Signed after the signal, through the hub that was still open.
  auto req = engine.GetRequest("req-1");
  // Two checks in one: the lookup succeeded, and it found the request.
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->Status, "approved");
  auto cert = engine.GetSignedCert("req-1");
  ASSERT_TRUE(cert) << cert.error().message();
  ASSERT_TRUE(cert->has_value());
  // These are the bytes the test CA was told to return, so the certificate did come from it and
  // not from elsewhere.
  EXPECT_EQ(std::string((*cert)->begin(), (*cert)->end()), o.fixed_certificate);
  // Closed in the end.
  EXPECT_TRUE(ca.WaitClosed());
  // The same two components the slow handler found open must now be closed. The append has to fail
  // with the ledger's own closed error, not just any error.
  EXPECT_FALSE(gw.ca_hub().IsConnected());
  auto appended = gw.ledger().Append({.Action = "CREATE", .ResourceType = "rule"});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().Is(ledger::ErrClosed()));
}

}  // namespace
}  // namespace kovrin::gateway
