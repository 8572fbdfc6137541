// The browser console API over loopback, in two measurements of one run.
//
// PoPSessionMe: "GET /v1/web/session/me" with a bearer token and a fresh
// proof of possession per request (signed beforehand, raw P-256 r||s, each
// with its own nonce) from 64 keep-alive connections (8 client threads with
// 8 connections in flight each), through the outer
// chain the gateway puts in front (access log, recovery, request-signature
// check), beside raw P-256 verifies of the same texts on as many threads as
// the machine has cores. Target: >= 50% of the verify rate.
//
// HeldPolls: a trivial console route (the CORS preflight) from 8 keep-alive
// connections, with no change poll held and then with 10,000 held at once
// (5,000 sessions, two each), in three cycles of rounds without holds and
// rounds with them, and rounds without once more at the end; the median of
// the held rounds beside the median of the others. Target: >= 90%.
// The 10,000 client ends live in a child process forked before the server
// starts, so that one process need not hold both ends within the descriptor
// limit. Counters: threads of the server process before the holds, right
// after their arrival (a burst of 10,000 requests grows the worker pool for a
// moment) and once parked (the pool back to its size), and resident memory
// before and while parked.
//
// Prints the ratios; exits 1 when one misses its target.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/web_session_store.h"
#include "api/console/api.h"
#include "api/console/texts.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "keepalive_client.h"
#include "port/approvals.h"
#include "support/api_families.h"
#include "support/null_audit_log.h"

namespace kovrin {
namespace {

namespace http = adapter::httpapi;
namespace web = api::console;
using Steady = std::chrono::steady_clock;

constexpr int kConns = 64;
constexpr int kClientThreads = 8;
constexpr int kPerConn = 400;
constexpr int kHolds = 10000;
constexpr int kPlainConns = 8;
constexpr int kPlainPerConn = 5000;
constexpr int kRoundsPerPhase = 3;

int64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = StrCat(name, ":");
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

class NoRules final : public port::RuleReader {
 public:
  core::access::RuleList Rules() const override { return {}; }
};

// Nothing runs through the catalogue here.
class NoActions final : public port::WebActions {
 public:
  Result<core::websession::Descriptor> Describe(std::string_view, const core::signer::SignerRecord&,
                                                const port::ActionParams&) override {
    return Error("none");
  }
  Result<port::ActionResult> Execute(std::string_view, const core::signer::SignerRecord&,
                                     const core::websession::PendingAction&,
                                     const std::vector<core::ledger::Signature>&) override {
    return Error("none");
  }
};

// The console API on its own server, as the gateway chains it.
class Gateway {
 public:
  Gateway(bool require_pop, Duration hold) : freeze_state_(freeze_) {
    core::signer::SignerRecord s;
    s.SignerID = "bench-root";
    s.PublicKey = Bytes(32, 1);
    s.KeyType = "ed25519";
    s.Role = "root";
    KOVRIN_CHECK(signers_.Register(s).ok());
    KOVRIN_CHECK(signers_.Approve("bench-root").ok());
    adapter::cluster::TrackerOptions to;
    to.logger = logging::New("warn", "json");
    tracker_ = std::make_unique<adapter::cluster::Tracker>(std::move(to));
    kovrin::testing::FamilyParts nd;
    nd.signers = &signers_;
    nd.devices = &devices_;
    nd.servers = &servers_;
    nd.freeze = &freeze_state_;
    nd.sessions = &sessions_;
    nd.nonces = nonces_.get();
    nd.logger = logging::New("warn", "json");
    native_ = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, nd);
    web::Config c;
    c.Enabled = true;
    c.RequirePoP = require_pop;
    c.AllowedOrigins = {"https://console.example"};
    api_ = web::New(c, web::Deps{
                           .sessions = sessions_,
                           .actions = actions_,
                           .signers = signers_,
                           .devices = devices_,
                           .servers = servers_,
                           .rules = rules_,
                           .audit = audit_,
                           .freeze = freeze_,
                           .push = no_push_,
                           .updates = no_updates_,
                           .notify = no_notify_,
                           .notify_console = no_console_,
                           .client_policy = no_client_policy_,
                           .changes = *tracker_,
                           .change_hold = hold,
                           .holds = holds_,
                           .logger = logging::New("warn", "json"),
                       });
    // No channel console and minimum versions off: their stand-in endpoints.
    std::vector<web::SessionRoute> off = web::API::NotifyConsoleOff();
    for (const web::SessionRoute& r : web::API::ClientPolicyOff()) off.push_back(r);
    KOVRIN_CHECK(api_->Routes(router_, off).ok());
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.logger = logging::New("warn", "json");
    // Workers that the arrival burst of the held polls added leave soon, so
    // that the rate with the polls held is measured in the steady state.
    o.worker_idle_exit = Duration::Seconds(2);
    server_ = std::make_unique<http::Server>(
        o, http::RequestLog(logging::New("warn", "json"),
                            http::Recover(native_->outer().WithRequestSig(router_.AsHandler()))));
    KOVRIN_CHECK(server_->Start().ok());
  }
  ~Gateway() {
    tracker_->Close();
    (void)server_->Shutdown(Duration::Seconds(5));
  }
  // A session of the bench signer under `token`.
  void AddSession(const std::string& id, const std::string& token, const Bytes& browser_pub) {
    core::websession::PendingLogin l;
    l.LoginID = "login-" + id;
    l.Nonce = "n";
    l.Status = "pending";
    l.ExpiresAt = Time::Now().Add(Duration::Minutes(10));
    sessions_.CreateLogin(l);
    core::websession::Session s;
    s.SessionID = id;
    s.Token = token;
    s.SignerID = "bench-root";
    s.Role = "root";
    s.BrowserPub = browser_pub;
    s.IssuedAt = Time::Now();
    s.ExpiresAt = Time::Now().Add(Duration::Minutes(30));
    KOVRIN_CHECK(sessions_.FinalizeLogin(l.LoginID, "n", s));
  }
  uint16_t port() const { return server_->Port(); }
  size_t held() const { return holds_.Held(); }
  int64_t Revision(const std::string& kind) const { return tracker_->Current().Revisions.at(kind); }

 private:
  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  adapter::state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  std::unique_ptr<port::NonceGuard> nonces_ = adapter::state::NewSessionNonceGuard(&sessions_);
  NoRules rules_;
  NoActions actions_;
  kovrin::testing::NullAuditLog audit_;
  http::HoldGate holds_{http::kMaxProcessHolds};
  port::NoPushSender no_push_;
  port::NoUpdateChecker no_updates_;
  port::NoNotifier no_notify_;
  port::NoNotifyConsole no_console_;
  port::NoClientPolicyConsole no_client_policy_;
  std::unique_ptr<adapter::cluster::Tracker> tracker_;
  std::unique_ptr<kovrin::testing::Families> native_;
  std::unique_ptr<web::API> api_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// Drives several keep-alive connections from one thread: request i goes out
// on every connection, then every answer is read, so that all of them are
// in flight at once. The number answered with `status`.
int DriveMany(uint16_t port, const std::vector<const std::vector<std::string>*>& lists, std::string_view status) {
  struct Conn {
    int fd;
    std::string buf;
  };
  std::vector<Conn> conns;
  for (size_t c = 0; c < lists.size(); ++c) {
    conns.push_back({bench::ConnectLoopback(port), {}});
    KOVRIN_CHECK(conns.back().fd >= 0);
  }
  int ok = 0;
  const size_t n = lists[0]->size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < conns.size(); ++c) KOVRIN_CHECK(bench::SendAll(conns[c].fd, (*lists[c])[i]));
    for (Conn& conn : conns) {
      const size_t len = bench::ReadAnswer(conn.fd, conn.buf);
      KOVRIN_CHECK(len > 0);
      if (bench::HasStatus(conn.buf, status)) ++ok;
      conn.buf.erase(0, len);
    }
  }
  for (Conn& conn : conns) ::close(conn.fd);
  return ok;
}

struct Proof {
  std::string text;
  Bytes sig;
  std::string wire;
};

void PoPSessionMe(benchmark::State& state) {
  const crypto::Key browser = *crypto::GenerateP256Key();
  const Bytes pub = *crypto::P256PublicPoint(browser);
  const crypto::Key pub_key = *crypto::P256PublicKey(pub);
  Gateway gw(true, Duration());
  std::vector<std::string> tokens;
  for (int c = 0; c < kConns; ++c) {
    tokens.push_back(web::RandToken(32));
    gw.AddSession(StrCat("sess", c), tokens.back(), pub);
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  double verify_s = 0, served_s = 0;
  int64_t n = 0;
  int round = 0;
  for (auto _ : state) {
    std::vector<std::vector<Proof>> all(kConns);
    const std::string ts = std::to_string(Time::Now().Unix());
    for (int c = 0; c < kConns; ++c) {
      for (int i = 0; i < kPerConn; ++i) {
        Proof p;
        const std::string nonce = StrCat("r", round, "-", c, "-", i);
        p.text = web::RequestProofText(StrCat("sess", c), "GET", "/v1/web/session/me", ts, nonce);
        p.sig = *crypto::ECDSASignDigestRaw(browser, crypto::Sha256(p.text));
        p.wire = StrCat("GET /v1/web/session/me HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer ", tokens[c],
                        "\r\nX-PoP-Ts: ", ts, "\r\nX-PoP-Nonce: ", nonce, "\r\nX-PoP-Sig: ", base::Base64Encode(p.sig),
                        "\r\n\r\n");
        all[c].push_back(std::move(p));
      }
    }
    ++round;
    // The baseline: the same proofs verified raw on every core.
    const int total = kConns * kPerConn;
    std::atomic<int> bad{0};
    const double v = bench::OnThreads(cores, [&](int t) {
      for (int k = t; k < total; k += cores) {
        const Proof& p = all[k / kPerConn][k % kPerConn];
        ByteView rs(p.sig);
        const Bytes der = crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32));
        if (!crypto::ECDSAVerifyDigest(pub_key, crypto::Sha256(p.text), der)) ++bad;
      }
    });
    std::vector<std::vector<std::string>> wires(kConns);
    for (int c = 0; c < kConns; ++c) {
      for (const Proof& p : all[c]) wires[c].push_back(p.wire);
    }
    // 64 connections, 8 per client thread, all in flight at once.
    std::atomic<int> served{0};
    const double h = bench::OnThreads(kClientThreads, [&](int t) {
      std::vector<const std::vector<std::string>*> mine;
      for (int c = t; c < kConns; c += kClientThreads) mine.push_back(&wires[c]);
      served += DriveMany(gw.port(), mine, "200");
    });
    if (bad != 0 || served != total) {
      state.SkipWithError("a request was not served");
      return;
    }
    verify_s += v;
    served_s += h;
    n += total;
    state.SetIterationTime(v + h);
  }
  state.counters["measured_per_s"] = static_cast<double>(n) / served_s;
  state.counters["baseline_per_s"] = static_cast<double>(n) / verify_s;
  state.counters["ratio"] = verify_s / served_s;
  state.counters["cores"] = cores;
}

// The child's side: keeps the held polls' client ends. Told the port once,
// then, for each cycle, the current revision (it opens every poll and
// reports) and a byte (it closes them all and reports); the end of the pipe
// ends it. Uses only what was prepared before the fork and plain system
// calls.
constexpr std::string_view kRevSlot = "00000000000000000000";

[[noreturn]] void HoldClient(int from_parent, int to_parent, std::vector<std::string>& polls, std::vector<int>& fds) {
  uint16_t port = 0;
  if (::read(from_parent, &port, sizeof(port)) != sizeof(port)) ::_exit(2);
  const size_t slot = polls.front().find(kRevSlot);  // the same in every poll
  for (;;) {
    char rev[kRevSlot.size()];
    if (::read(from_parent, rev, sizeof(rev)) != static_cast<ssize_t>(sizeof(rev))) ::_exit(0);
    // The current revision goes into the slot each poll left for it.
    for (std::string& p : polls) std::memcpy(p.data() + slot, rev, sizeof(rev));
    char ok = 1;
    for (size_t i = 0; i < polls.size(); ++i) {
      fds[i] = bench::ConnectLoopback(port);
      if (fds[i] < 0 || !bench::SendAll(fds[i], polls[i])) {
        ok = 0;
        break;
      }
    }
    if (::write(to_parent, &ok, 1) != 1) ::_exit(2);
    char go;
    if (::read(from_parent, &go, 1) != 1) ::_exit(0);
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (::write(to_parent, &ok, 1) != 1) ::_exit(2);
  }
}

void HeldPolls(benchmark::State& state) {
  // Everything the child needs, made before the fork.
  std::vector<std::string> polls(kHolds);
  for (int i = 0; i < kHolds; ++i) {
    polls[i] = StrCat("GET /v1/web/changes?since=signer:", kRevSlot,
                      " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer tok", i / 2, "\r\n\r\n");
  }
  std::vector<int> fds(kHolds, -1);
  int down[2], up[2];
  KOVRIN_CHECK(::pipe(down) == 0 && ::pipe(up) == 0);
  const pid_t child = ::fork();
  KOVRIN_CHECK(child >= 0);
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    HoldClient(down[0], up[1], polls, fds);
  }
  ::close(down[0]);
  ::close(up[1]);

  auto gw = std::make_unique<Gateway>(false, Duration::Minutes(10));
  for (int s = 0; s < kHolds / 2; ++s) gw->AddSession(StrCat("s", s), StrCat("tok", s), {});
  std::vector<std::string> plain(
      kPlainPerConn, "OPTIONS /v1/web/session/me HTTP/1.1\r\nHost: bench\r\nOrigin: https://console.example\r\n\r\n");
  auto rate = [&] {
    std::atomic<int> served{0};
    const double s =
        bench::OnThreads(kPlainConns, [&](int) { served += bench::DriveKeepAlive(gw->port(), plain, "204"); });
    KOVRIN_CHECK(served == kPlainConns * kPlainPerConn);
    return static_cast<double>(kPlainConns * kPlainPerConn) / s;
  };
  // Rounds of under half a second each. The machine's speed drifts by a
  // tenth and more over a few seconds, so the rounds without and with holds
  // take turns over several cycles of holding and letting go, each phase
  // after a round of warm-up (the wait for the holds leaves the pool and
  // the caches cold), and the medians are compared.
  std::vector<double> none, held;
  auto rounds = [&](std::vector<double>& into) {
    (void)rate();
    for (int r = 0; r < kRoundsPerPhase; ++r) into.push_back(rate());
  };
  (void)rate();
  const int64_t threads_before = StatusField("Threads");
  const int64_t rss_before = StatusField("VmRSS");
  int64_t threads_burst = 0, threads_held = 0, rss_held = 0;
  const uint16_t port = gw->port();
  KOVRIN_CHECK(::write(down[1], &port, sizeof(port)) == sizeof(port));
  size_t parked = kHolds;
  for (auto _ : state) {
    rounds(none);
    char rev[kRevSlot.size() + 1];
    std::snprintf(rev, sizeof(rev), "%020lld", static_cast<long long>(gw->Revision("signer")));
    KOVRIN_CHECK(::write(down[1], rev, kRevSlot.size()) == static_cast<ssize_t>(kRevSlot.size()));
    char ok = 0;
    KOVRIN_CHECK(::read(up[0], &ok, 1) == 1 && ok == 1);
    const auto deadline = Steady::now() + std::chrono::seconds(60);
    while (gw->held() < static_cast<size_t>(kHolds) && Steady::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    parked = std::min(parked, gw->held());
    if (threads_burst == 0) threads_burst = StatusField("Threads");
    // The polls are parked: their arrival's extra workers go idle and leave.
    const auto settle = Steady::now() + std::chrono::seconds(20);
    while (StatusField("Threads") > threads_before + 2 && Steady::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (threads_held == 0) {
      threads_held = StatusField("Threads");
      rss_held = StatusField("VmRSS");
    }
    rounds(held);
    KOVRIN_CHECK(::write(down[1], &ok, 1) == 1);
    KOVRIN_CHECK(::read(up[0], &ok, 1) == 1);
    const auto gone = Steady::now() + std::chrono::seconds(30);
    while (gw->held() > 0 && Steady::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.SetIterationTime(1);
  }
  rounds(none);
  ::close(down[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  gw.reset();
  if (parked != static_cast<size_t>(kHolds)) {
    state.SkipWithError("the polls were not all parked");
    return;
  }
  auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  state.counters["measured_per_s"] = bench::Median(held);
  state.counters["baseline_per_s"] = bench::Median(none);
  state.counters["ratio"] = bench::Median(held) / bench::Median(none);
  state.counters["ratio_of_means"] = mean(held) / mean(none);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_burst"] = static_cast<double>(threads_burst);
  state.counters["threads_held"] = static_cast<double>(threads_held);
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
  state.counters["rss_held_MiB"] = static_cast<double>(rss_held) / 1024;
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-22s %14s %14s %8s %8s\n", "measurement", "rate/s", "baseline/s", "ratio", "target");
    for (const auto& [name, res] : results_) {
      const bool held = name.find("Held") != std::string::npos;
      const double target = held ? 0.9 : 0.5;
      const double ratio = res.at("ratio");
      const bool below = ratio < target;
      std::printf("%-22s %14.0f %14.0f %7.0f%% %7.0f%%%s\n", name.substr(0, name.find('/')).c_str(),
                  res.at("measured_per_s"), res.at("baseline_per_s"), ratio * 100, target * 100,
                  below ? "  below target" : "");
      if (held) {
        std::printf(
            "%-22s medians of the rounds (ratio of their means: %.0f%%); threads %0.f before, %0.f after the "
            "10000 arrived, %0.f while they stay held; RSS %.1f -> %.1f MiB\n",
            "", res.at("ratio_of_means") * 100, res.at("threads_before"), res.at("threads_burst"),
            res.at("threads_held"), res.at("rss_before_MiB"), res.at("rss_held_MiB"));
      } else {
        std::printf("%-22s baseline: raw P-256 verifies on %.0f cores\n", "", res.at("cores"));
      }
      ok = ok && !below;
    }
    if (results_.size() < 2) ok = false;
    return ok;
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  benchmark::RegisterBenchmark("HeldPolls", HeldPolls)->Iterations(3)->UseManualTime();
  benchmark::RegisterBenchmark("PoPSessionMe", PoPSessionMe)->Iterations(2)->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
