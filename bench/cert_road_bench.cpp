// The certificate road's two hot routes through the whole HTTP stack (server,
// access log, recovery, signature check, tally, version gate, router, freeze
// gate, handler), in one run against baselines on the same threads:
//
//   - certificate requests of signed devices, each with a fresh ephemeral key
//     (match, state store, ledger entry on the database, signed answer),
//     against bare ledger appends of the same entry on the same database:
//     target >= 50%;
//   - polls of a request, against raw SignPayload of the same answer:
//     target >= 60%. Each of the four connections keeps its next poll sent
//     behind the one being answered (HTTP/1.1 pipelining), so that the
//     server never waits for the client's turn-around: at most four polls
//     are served at once, as four threads sign in the baseline. The same
//     with one poll at a time is printed beside it without a target, and
//     for both the least server there can be for the exchange (a thread per
//     connection that reads the request's head, signs and writes): one at a
//     time, the loopback round trip and the wake-ups of both ends bound the
//     rate, whatever the server does. Every poll here gets the same answer,
//     whose signature the gateway makes once and gives again (its memo of
//     answers' signatures), while the baseline signs each: the ratio shows
//     what a client polling a waiting request costs, not a signature's
//     share.
//
// Each route and its baseline are measured in slices that take turns on the
// same four threads and kept connections, each figure the total of its
// slices: this machine's signing rate jumps by a third and back within a
// second, and its disk's flushes drift as much over a minute, which would
// otherwise fall on one side. (Much shorter slices than the poll figures'
// 150 ms cost the side with more threads to wake, the HTTP one, a tenth of
// its rate.)
//
// SQLite always, PostgreSQL too when KOVRIN_TEST_PG is set. Prints the
// figures; exits 1 when one misses its target.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/state_store.h"
#include "adapter/state/web_session_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "cert_road.h"
#include "core/sig/sig.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "gatewaykey/gatewaykey.h"
#include "json/writer.h"
#include "keepalive_client.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "port/payload_signer.h"
#include "support/api_families.h"
#include "thread_server.h"

namespace kovrin {
namespace {

namespace http = adapter::httpapi;

constexpr int kThreads = 4;
// One slice of the certificate-request figures on each thread: some 0.5 s
// of appends and 1 s of requests here.
constexpr int kSliceRequests = 300;
// One slice of the poll figures on each thread, and of the baseline's
// signatures: some 150 ms each here.
constexpr int kSlicePolls = 2500;
constexpr int kSliceSigns = 3500;
constexpr std::string_view kHost = "db-1.example";

// No CA is ever asked: nothing is approved during the run.
class NoCA final : public port::CASigner {
 public:
  Status Close() override { return Ok(); }
  bool IsConnected() const override { return false; }
  port::SignCertResult SignCert(const protocol::CASignRequest&) override {
    return {std::nullopt, Error("no CA connected")};
  }
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(protocol::IdentityCertValidateRequest&) override {
    return Error("no CA connected");
  }
};

// One gateway on one database, with the devices it knows.
class Gateway {
 public:
  Gateway(dbx::DB& db, const std::filesystem::path& dir) : freeze_state_(freeze_) {
    ledger_ = std::move(*ledger::Ledger::OpenWithDB(db));
    key_ = std::move(*gatewaykey::LoadOrCreateFileKey((dir / "gateway_key.pem").string()));
    engine_ = std::make_unique<orchestrator::Orchestrator>(
        orchestrator::Deps{.ca = ca_,
                           .freeze = freeze_,
                           .store = *store_,
                           .leader = leader_,
                           .ledger = ledger_.get(),
                           .signers = &signers_,
                           .devices = &devices_,
                           .servers = &servers_},
        300, orchestrator::Options{.logger = logging::New("warn", "json")});

    core::server::ServerGroup g;
    g.ID = "g1";
    g.Name = "prod";
    servers_.AddGroup(g);
    core::server::Server s;
    s.ID = "srv-1";
    s.Hostname = std::string(kHost);
    s.GroupID = "g1";
    KOVRIN_CHECK(servers_.AddServer(s).ok());
    core::access::ConditionAccessRule r;
    r.ID = "rule-1";
    r.Name = "everyone to db-1";
    r.DeviceIDs = {"*"};
    r.ServerID = "srv-1";
    r.Principal = "deploy";
    r.ApprovalChain = {{1, "approver", "Approver"}};
    KOVRIN_CHECK(r.Validate().ok());
    engine_->AddRule(std::make_shared<const core::access::ConditionAccessRule>(r));

    for (int t = 0; t < kThreads; ++t) {
      bench::Peer d = bench::Peer::FromSeed(StrCat("bench-device-", t), static_cast<uint8_t>(t + 1));
      core::device::EnrolledDevice e;
      e.DeviceID = d.id;
      e.PublicKey = d.pub;
      e.KeyType = "ed25519";
      KOVRIN_CHECK(devices_.Enroll(e).ok());
      KOVRIN_CHECK(devices_.Approve(d.id, "approver").ok());
      devices.push_back(std::move(d));
    }

    kovrin::testing::FamilyParts dep;
    dep.signers = &signers_;
    dep.devices = &devices_;
    dep.servers = &servers_;
    dep.approvals = engine_.get();
    dep.rules = engine_.get();
    dep.audit = ledger_.get();
    dep.identity = key_.get();
    dep.freeze = &freeze_state_;
    dep.sessions = &sessions_;
    dep.nonces = nonces_.get();
    dep.logger = logging::New("warn", "json");
    api_ = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, dep);
    KOVRIN_CHECK(api_->Routes(router_).ok());
    http::Handler chain =
        http::RequestLog(logging::New("warn", "json"), http::Recover(api_->Chain(router_.AsHandler())));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.logger = logging::New("warn", "json");
    server_ = std::make_unique<http::Server>(o, chain);
    KOVRIN_CHECK(server_->Start().ok());
  }
  ~Gateway() {
    (void)server_->Shutdown(Duration::Seconds(1));
    engine_->Stop();
  }
  uint16_t port() const { return server_->Port(); }
  ledger::Ledger& ledger() { return *ledger_; }
  const port::PayloadSigner& key() const { return *key_; }
  orchestrator::Orchestrator& engine() { return *engine_; }

  std::vector<bench::Peer> devices;

 private:
  NoCA ca_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<port::PayloadSigner> key_;
  std::unique_ptr<port::StateStore> store_ = adapter::state::NewMemStore();
  orchestrator::LocalLeader leader_;
  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  adapter::state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  std::unique_ptr<port::NonceGuard> nonces_ = adapter::state::NewSessionNonceGuard(&sessions_);
  std::unique_ptr<orchestrator::Orchestrator> engine_;
  std::unique_ptr<kovrin::testing::Families> api_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// Certificate requests of one device, signed beforehand: a fresh ephemeral
// key each, signed with the device key, in a request signed as a whole.
std::vector<std::string> CertRequests(const bench::Peer& d, int n, const std::string& run) {
  std::vector<std::string> out;
  out.reserve(n);
  const int64_t ts = Time::Now().Unix();
  for (int i = 0; i < n; ++i) {
    const Bytes eph = *crypto::RandomBytes(32);
    out.push_back(bench::SignedRequest(d, "POST", "/v1/cert/request", bench::CertRequestBody(d, eph, kHost, "deploy"),
                                       ts, StrCat(run, "-", i), bench::kBenchClient));
  }
  return out;
}

// One turn per iteration on the same four threads: a slice of appends and a
// slice of certificate requests on kept connections, in an order that turns
// round every other turn; the requests of a turn are signed before it.
void CertRequestsVsAppends(benchmark::State& state, bool postgres) {
  auto database = bench::OpenDatabase(postgres, "cert_road");
  if (!database) {
    state.SkipWithError(postgres ? "KOVRIN_TEST_PG is not set or unusable" : "cannot open SQLite");
    return;
  }
  Gateway gw(*database->db, database->dir);
  std::vector<std::unique_ptr<bench::KeepAliveConn>> conns;
  for (int t = 0; t < kThreads; ++t) conns.push_back(std::make_unique<bench::KeepAliveConn>(gw.port()));
  std::vector<std::vector<std::string>> reqs(kThreads);
  std::atomic<int> bad{0};
  const std::function<void(int)> append = [&](int t) {
    for (int i = 0; i < kSliceRequests; ++i) {
      if (!gw.ledger().Append(bench::SessionEntry(gw.devices[t].id))) ++bad;
    }
  };
  const std::function<void(int)> request = [&](int t) {
    if (conns[t]->Drive(reqs[t], "202") != kSliceRequests) ++bad;
  };
  bench::Crew crew(kThreads);
  double http_s = 0, append_s = 0;
  int turn = 0;
  for (auto _ : state) {
    const std::string run = StrCat("r", turn, base::HexEncode(*crypto::RandomBytes(4)));
    for (int t = 0; t < kThreads; ++t) reqs[t] = CertRequests(gw.devices[t], kSliceRequests, run);
    double a, h;
    if (turn++ % 2 == 0) {
      a = crew.Run(append);
      h = crew.Run(request);
    } else {
      h = crew.Run(request);
      a = crew.Run(append);
    }
    if (bad != 0) {
      state.SkipWithError("a request or append failed");
      return;
    }
    append_s += a;
    http_s += h;
    state.SetIterationTime(a + h);
  }
  const double n = static_cast<double>(turn) * kThreads * kSliceRequests;
  state.counters["measured_per_s"] = n / http_s;
  state.counters["baseline_per_s"] = n / append_s;
  state.counters["ratio"] = append_s / http_s;
}

// Polls with `depth` of them sent ahead on each connection. Each iteration
// is one turn of slices on the same four threads: raw signing, the
// gateway's polls, the bare server's polls and polls of an unknown id, in an
// order that turns round every other iteration. Each figure is its total
// over the turns.
void Polls(benchmark::State& state, size_t depth) {
  auto database = bench::OpenDatabase(false, "cert_road");
  if (!database) {
    state.SkipWithError("cannot open SQLite");
    return;
  }
  Gateway gw(*database->db, database->dir);
  const std::string run = "poll";
  auto first = CertRequests(gw.devices[0], 1, run);
  KOVRIN_CHECK(bench::DriveKeepAlive(gw.port(), first, "202") == 1);
  auto reqs = gw.engine().PendingForSigner("approver");
  KOVRIN_CHECK(reqs.ok() && reqs->size() == 1);
  const std::string id = (*reqs)[0].RequestID;
  auto stored = *gw.engine().GetRequest(id);
  protocol::CertPollResponse answer;
  answer.Type = std::string(protocol::kCertPollResponse);
  answer.RequestID = id;
  answer.Status = stored->GetStatus();
  answer.ExpiresAt = stored->ExpiresAt;
  // The least server for the exchange: each answer signed with SignPayload
  // and written as the gateway writes it, behind a bare head.
  bench::ThreadPerConnServer bare([&] {
    protocol::CertPollResponse m = answer;
    KOVRIN_CHECK(port::SignPayload(&gw.key(), m).ok());
    const std::string body = http::WriteJSON(200, m).body;
    return StrCat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", body.size(), "\r\n\r\n",
                  body);
  });
  const std::vector<std::string> polls(kSlicePolls,
                                       StrCat("GET /v1/cert/poll/", id, " HTTP/1.1\r\nHost: bench\r\n\r\n"));
  // Polls of an unknown id (404, nothing read or signed): what the
  // transport alone allows on this route.
  const std::vector<std::string> misses(kSlicePolls, "GET /v1/cert/poll/none HTTP/1.1\r\nHost: bench\r\n\r\n");

  // Each thread's connections, kept for the whole run.
  struct Conns {
    explicit Conns(uint16_t gw_port, uint16_t bare_port) : gw(gw_port), bare(bare_port), miss(gw_port) {}
    bench::KeepAliveConn gw, bare, miss;
  };
  std::vector<std::unique_ptr<Conns>> conns;
  for (int t = 0; t < kThreads; ++t) conns.push_back(std::make_unique<Conns>(gw.port(), bare.port()));
  std::atomic<int> bad{0};
  const std::function<void(int)> sign = [&](int) {
    for (int i = 0; i < kSliceSigns; ++i) {
      protocol::CertPollResponse m = answer;
      if (!port::SignPayload(&gw.key(), m)) ++bad;
      benchmark::DoNotOptimize(m.GatewaySig);
    }
  };
  const auto drive = [&](bench::KeepAliveConn Conns::*conn, const std::vector<std::string>& wire,
                         std::string_view status) {
    return std::function<void(int)>([&, conn, status](int t) {
      if ((conns[t].get()->*conn).Drive(wire, status, depth) != kSlicePolls) ++bad;
    });
  };
  const auto poll = drive(&Conns::gw, polls, "200");
  const auto poll_bare = drive(&Conns::bare, polls, "200");
  const auto miss = drive(&Conns::miss, misses, "404");

  bench::Crew crew(kThreads);
  double sign_s = 0, poll_s = 0, bare_s = 0, miss_s = 0;
  int turn = 0;
  for (auto _ : state) {
    double s, h, b, m;
    if (turn++ % 2 == 0) {
      s = crew.Run(sign);
      h = crew.Run(poll);
      b = crew.Run(poll_bare);
      m = crew.Run(miss);
    } else {
      m = crew.Run(miss);
      b = crew.Run(poll_bare);
      h = crew.Run(poll);
      s = crew.Run(sign);
    }
    if (bad != 0) {
      state.SkipWithError("a poll or signature failed");
      return;
    }
    sign_s += s;
    poll_s += h;
    bare_s += b;
    miss_s += m;
    state.SetIterationTime(s + h + b + m);
  }
  const double signs = static_cast<double>(turn) * kThreads * kSliceSigns;
  const double n = static_cast<double>(turn) * kThreads * kSlicePolls;
  state.counters["measured_per_s"] = n / poll_s;
  state.counters["baseline_per_s"] = signs / sign_s;
  state.counters["ratio"] = (n / poll_s) / (signs / sign_s);
  state.counters["bare_per_s"] = n / bare_s;
  state.counters["bare_ratio"] = (n / bare_s) / (signs / sign_s);
  state.counters["unsigned_per_s"] = n / miss_s;
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    return PrintRatioTable(
        "route / baseline",
        [](const std::string& name) {
          if (name.find("OneAtATime") != std::string::npos) return 0.0;
          return name.find("Poll") != std::string::npos ? 0.6 : 0.5;
        },
        [](const Counters& res) {
          if (res.count("bare_per_s") != 0) {
            std::printf("%-34s the bare server (thread per connection): %.0f/s, %.0f%%\n", "", res.at("bare_per_s"),
                        res.at("bare_ratio") * 100);
            std::printf("%-34s polls of an unknown id (404, transport only): %.0f/s\n", "", res.at("unsigned_per_s"));
          }
        });
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  benchmark::RegisterBenchmark("CertRequestsSQLite", [](benchmark::State& s) { CertRequestsVsAppends(s, false); })
      ->Iterations(8)
      ->UseManualTime();
  benchmark::RegisterBenchmark("CertRequestsPostgres", [](benchmark::State& s) { CertRequestsVsAppends(s, true); })
      ->Iterations(8)
      ->UseManualTime();
  benchmark::RegisterBenchmark("PollsVsSignPayload", [](benchmark::State& s) { Polls(s, 2); })
      ->Iterations(20)
      ->UseManualTime();
  benchmark::RegisterBenchmark("PollsOneAtATime", [](benchmark::State& s) { Polls(s, 1); })
      ->Iterations(20)
      ->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
