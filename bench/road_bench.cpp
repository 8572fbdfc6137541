// The whole certificate road on real kovrin-gateway processes, beside the
// ledger's own limit on the same database in the same run.
//
// A road: a workstation client asks for a certificate for a fresh key
// (POST /v1/cert/request, signed), the rule's approver answers from its
// phone (POST /v1/approval/respond, signed, v2 approval), the test CA on the
// gateway's WebSocket signs at once (a fixed certificate), and the client
// polls (GET /v1/cert/poll/<id>, signed, 1 ms apart) until the certificate
// is there. kRoads client threads run one road at a time each, on kept
// connections; kRoads workstations, kPhones phones, one server and one rule
// per phone. Seeded into the database before the gateways start.
//
//   SQLite            one gateway on a fresh SQLite file;
//   Postgres          one gateway on a fresh PostgreSQL database;
//   PostgresRedis     two gateways on one fresh PostgreSQL database and the
//                     Redis server, each with a test CA: a client asks and
//                     polls on one, its approver answers on the other.
//
// The baseline is the ledger's bare Append on a fresh ledger on the same
// database (a fresh file in the same directory, opened as the gateway opens
// it; a fresh database on the same server), in the benchmark's process
// while the gateways idle, two ways: from kRoads threads at once, as many as
// the roads that may append at once (each road has at most one request in a
// gateway at a time; the ledger lines appends up and writes those waiting
// behind its own, so its rate depends on how many wait), and from one writer
// per gateway, as ledger_bench measures it. The faster of the two is the
// ledger's limit (on a busy disk the many threads' hand-overs can cost more
// than they gain). With two gateways, two ledgers on two handles append, as
// the two gateways do. The limit in roads is that rate over the appends one
// road makes, counted from the gateways' ledger itself (its head before and
// after the roads); the figure is
//   appends per road x roads/s / bare appends/s,
// target >= 50%. Roads and bare appends take turns in slices on the same
// threads, each figure the median over the turns; a bare slice makes as many
// appends as a road slice. Beside it, where a road's time goes: the medians
// of the request's answer, the approval's answer, the time from that answer
// to the certificate in the client's hands, and a poll's answer (a signed
// request that writes nothing, for comparison).
//
// PostgreSQL needs KOVRIN_TEST_PG, the two gateways also KOVRIN_TEST_REDIS
// (host:port). The gateways use Redis's fixed keys and channels: the server
// must not serve another set of gateways meanwhile (bench/road-bench.sh
// starts servers of its own unless given some). Everything runs on loopback; every wait is
// bounded and the whole run ends within 15 minutes. Prints the figures; exits
// 1 when one misses its target.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/repo/store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "cert_road.h"
#include "core/access/rule.h"
#include "core/device/device.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "crypto/fingerprint.h"
#include "dbx/db.h"
#include "gateway_process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keepalive_client.h"
#include "ledger/ledger.h"
#include "protocol/messages.h"
#include "support/ca_peer/test_ca.h"

#ifndef KOVRIN_GATEWAY_BINARY
#error "KOVRIN_GATEWAY_BINARY: the path of kovrin-gateway"
#endif

namespace kovrin {
namespace {

constexpr int kRoads = 32;       // client threads, one road at a time each
constexpr int kPhones = 4;       // approvers: one server and one rule each
constexpr int kSliceRoads = 15;  // roads of one thread in one slice
constexpr int kTurns = 8;
constexpr int kTimeoutS = 30;  // any one answer, and any one road's polls
constexpr std::string_view kUser = "deploy";
constexpr std::string_view kCAToken = "bench-ca-token";

// What the test CA answers every signing request with.
const std::string& Certificate() {
  static const std::string cert = "ssh-ed25519-cert-v01@openssh.com " + std::string(420, 'A') + " road\n";
  return cert;
}

std::string Host(int phone) { return StrCat("db-", phone + 1, ".example"); }

std::string_view Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string_view() : std::string_view(answer).substr(at + 4);
}

std::string FirstLine(const std::string& answer) {
  if (answer.empty()) return "no answer (connection ended or time-out)";
  return StrCat(answer.substr(0, answer.find("\r\n")), " ", Body(answer).substr(0, 200));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return StrCat(a, " ", b, " ", c);
}

// The gateways of one case on their database, with the peers seeded.
class Fleet {
 public:
  Status Start(bool postgres, int gateways) {
    database_ = bench::OpenDatabase(postgres, "road_bench");
    baseline_ = bench::OpenDatabase(postgres, "road_bench_bare");
    if (!database_ || !baseline_) return Error(postgres ? "KOVRIN_TEST_PG is not set or unusable" : "no SQLite");
    std::string redis;
    if (gateways > 1) {
      const char* addr = std::getenv("KOVRIN_TEST_REDIS");
      if (addr == nullptr || *addr == '\0') return Error("KOVRIN_TEST_REDIS is not set");
      redis = StrCat("[redis]\naddr = '", addr, "'\n");
    }
    for (int i = 0; i < kRoads; ++i) devices.push_back(bench::Peer::FromSeed(StrCat("ws-", i), uint8_t(i + 1)));
    for (int p = 0; p < kPhones; ++p) phones.push_back(bench::Peer::FromSeed(StrCat("phone-", p), uint8_t(101 + p)));
    if (auto st = Seed(); !st) return st.error().Wrap("seed");

    const std::vector<std::string> db_flags = postgres ? std::vector<std::string>{"-db", database_->dsn}
                                                       : std::vector<std::string>{"-sqlite", database_->dsn};
    for (int g = 0; g < gateways; ++g) {
      gateways_.push_back(std::make_unique<bench::GatewayProcess>(KOVRIN_GATEWAY_BINARY,
                                                                  database_->dir / StrCat("gw", g), db_flags,
                                                                  StrCat("[ca]\ntoken = '", kCAToken, "'\n", redis)));
      if (auto st = gateways_.back()->Start(); !st) return st;
      testing::TestCAOptions co;
      co.url = StrCat("ws://127.0.0.1:", gateways_.back()->port(), "/v1/ca/ws");
      co.token = std::string(kCAToken);
      co.sign = testing::TestCAOptions::Mode::kFixed;
      co.fixed_certificate = Certificate();
      cas_.push_back(std::make_unique<testing::TestCA>(co));
      if (auto st = cas_.back()->Start(); !st) return st.error().Wrap("test CA");
      if (!cas_.back()->acked())
        return Error(StrCat("the gateway answered the CA's hello with ", cas_.back()->first_reply()));
    }

    // The bare ledgers: one per gateway, each on a handle of its own.
    for (int g = 0; g < gateways; ++g) {
      std::unique_ptr<dbx::DB> db;
      if (g > 0) {
        auto opened =
            postgres ? dbx::Open("postgres", baseline_->dsn) : dbx::Open("sqlite", dbx::SQLiteDSN(baseline_->dsn));
        if (!opened) return opened.error().Wrap("baseline handle");
        db = std::move(*opened);
      }
      auto l = ledger::Ledger::OpenWithDB(g == 0 ? *baseline_->db : *db);
      if (!l) return l.error().Wrap("baseline ledger");
      bare_.push_back(std::move(*l));
      if (db) bare_dbs_.push_back(std::move(db));
    }
    return Ok();
  }

  ~Fleet() {
    cas_.clear();
    for (auto& g : gateways_) g->Stop();
    bare_.clear();
  }

  int gateways() const { return static_cast<int>(gateways_.size()); }
  uint16_t port(int g) const { return gateways_[g % gateways_.size()]->port(); }
  const bench::GatewayProcess& gateway(int g) const { return *gateways_[g % gateways_.size()]; }
  ledger::Ledger& bare(int t) { return *bare_[t % bare_.size()]; }

  // The sequence of the gateways' last ledger entry.
  Result<int64_t> LedgerHead() {
    auto row = database_->db->QueryRow("SELECT COALESCE(MAX(sequence), 0) FROM ledger");
    if (!row) return row.error();
    if (!*row) return Error("no row");
    return (*row)->As<int64_t>(0);
  }

  std::vector<bench::Peer> devices, phones;

 private:
  // The approvers, workstations, servers and rules, stored before the
  // gateways start (which load them).
  Status Seed() {
    auto store = adapter::repo::New(*database_->db);
    if (!store) return store.error();
    const Time now = Time::Now().UTC();
    core::server::ServerGroup g;
    g.ID = "g1";
    g.Name = "prod";
    g.CreatedAt = now;
    g.CreatedBy = "phone-0";
    if (auto st = (*store)->SaveGroup(g); !st) return st;
    for (int p = 0; p < kPhones; ++p) {
      core::signer::SignerRecord s;
      s.SignerID = phones[p].id;
      s.Name = StrCat("Approver ", p);
      s.PublicKey = phones[p].pub;
      s.KeyType = "ed25519";
      s.Platform = "ios";
      s.Role = p == 0 ? "root" : "admin";
      s.RegisteredAt = now;
      s.Approved = true;
      s.ApprovedAt = now;
      s.LastSeen = now;
      if (auto st = (*store)->InsertSigner(s); !st) return st;
      core::server::Server srv;
      srv.ID = StrCat("srv-", p);
      srv.Name = StrCat("db ", p + 1);
      srv.Hostname = Host(p);
      srv.Port = 22;
      srv.Ports = {22};
      srv.GroupID = g.ID;
      srv.CreatedAt = now;
      srv.CreatedBy = "phone-0";
      if (auto st = (*store)->SaveServer(srv); !st) return st;
      core::access::ConditionAccessRule r;
      r.ID = StrCat("rule-", p);
      r.Name = StrCat("deploy to db ", p + 1);
      r.DeviceIDs = {"*"};
      r.ServerID = srv.ID;
      r.Principal = std::string(kUser);
      r.ApprovalChain = {{1, phones[p].id, s.Name}};
      r.CreatedBy = "phone-0";
      r.CreatedAt = now;
      r.UpdatedAt = now;
      if (auto st = r.Validate(); !st) return st;
      if (auto st = (*store)->SaveRule(r); !st) return st;
    }
    for (const bench::Peer& d : devices) {
      core::device::EnrolledDevice e;
      e.DeviceID = d.id;
      e.Name = d.id;
      e.Hostname = StrCat(d.id, ".example.test");
      e.PublicKey = d.pub;
      e.KeyType = "ed25519";
      e.KeySource = "software";
      e.FallbackReason = "no_tpm";
      e.EnrolledAt = now;
      e.Approved = true;
      e.ApprovedAt = now;
      e.EnrolledBy = "phone-0";
      e.LastSeen = now;
      if (auto st = (*store)->InsertDevice(e); !st) return st;
    }
    return Ok();
  }

  std::unique_ptr<bench::Database> database_, baseline_;
  std::vector<std::unique_ptr<bench::GatewayProcess>> gateways_;
  std::vector<std::unique_ptr<testing::TestCA>> cas_;
  std::vector<std::unique_ptr<dbx::DB>> bare_dbs_;  // the other bare ledgers' handles
  std::vector<std::unique_ptr<ledger::Ledger>> bare_;
};

// One client thread: a workstation on its gateway and its approver's phone
// on the other (the same with one gateway), on kept connections.
class Client {
 public:
  Client(Fleet& fleet, int t, std::string run)
      : device_(fleet.devices[t]),
        phone_(fleet.phones[t % kPhones]),
        host_(Host(t % kPhones)),
        device_conn_(fleet.port(t), kTimeoutS),
        phone_conn_(fleet.port(t + 1), kTimeoutS),
        run_(std::move(run)) {}

  // One road; the first failure's text when it fails. With `valid_seconds`
  // 0 the phone first reads it from its pending view, as a phone does, and
  // sets it (the same for every rule).
  std::optional<std::string> Road(int64_t& valid_seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const Bytes eph = *crypto::RandomBytes(32);
    const int64_t ts = Time::Now().Unix();
    std::string answer = device_conn_.Call(bench::SignedRequest(device_, "POST", "/v1/cert/request",
                                                                bench::CertRequestBody(device_, eph, host_, kUser), ts,
                                                                Nonce(), bench::kBenchClient));
    const auto asked_at = std::chrono::steady_clock::now();
    if (!bench::HasStatus(answer, "202")) return StrCat("cert request: ", FirstLine(answer));
    auto asked = json::Decode<protocol::CertPollResponse>(Body(answer));
    if (!asked || asked->RequestID.empty()) return StrCat("cert request answer: ", FirstLine(answer));
    const std::string id = asked->RequestID;
    if (valid_seconds == 0) {
      answer = phone_conn_.Call(bench::SignedRequest(phone_, "GET", "/v1/approvals/pending", "", ts, Nonce()));
      auto v = json::Parse(Body(answer));
      if (!bench::HasStatus(answer, "200") || !v) return StrCat("pending: ", FirstLine(answer));
      for (const auto& a : (*v)["approvals"]) {
        if (a.value("request_id", "") == id) valid_seconds = a.value("valid_seconds", int64_t{0});
      }
      if (valid_seconds <= 0) return StrCat("pending: no valid_seconds for ", id, ": ", FirstLine(answer));
    }

    protocol::ApprovalResponseMsg m;
    m.Type = "approval_response";
    m.RequestID = id;
    m.ApproverKeyID = phone_.id;
    m.Decision = "approve";
    m.Timestamp = Time::FromUnix(ts);
    m.SigVersion = "2";
    m.Signature = phone_.Sign(core::sig::ApprovalV2(id, m.Decision, m.Timestamp, kUser, host_, phone_.id, 1,
                                                    crypto::Fingerprint(eph), valid_seconds));
    json::Writer w;
    WriteJSON(w, m);
    const auto approving_at = std::chrono::steady_clock::now();
    answer = phone_conn_.Call(bench::SignedRequest(phone_, "POST", "/v1/approval/respond", w.Take(), ts, Nonce()));
    const auto approved_at = std::chrono::steady_clock::now();
    if (!bench::HasStatus(answer, "200")) return StrCat("approval: ", FirstLine(answer));

    const std::string target = StrCat("/v1/cert/poll/", id);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutS);
    for (;;) {
      const auto polling_at = std::chrono::steady_clock::now();
      answer = device_conn_.Call(
          bench::SignedRequest(device_, "GET", target, "", Time::Now().Unix(), Nonce(), bench::kBenchClient));
      poll_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - polling_at).count());
      ++polls;
      if (!bench::HasStatus(answer, "200")) return StrCat("poll: ", FirstLine(answer));
      auto polled = json::Decode<protocol::CertPollResponse>(Body(answer));
      if (!polled) return StrCat("poll answer: ", FirstLine(answer));
      if (polled->Status == "approved" && !polled->Certificate.empty()) {
        if (base::AsText(polled->Certificate) != Certificate()) return std::string("poll: another certificate");
        break;
      }
      if (polled->Status != "approved" && polled->Status != "signing") return StrCat("poll: ", FirstLine(answer));
      if (std::chrono::steady_clock::now() > give_up) return "no certificate within the time-out";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = std::chrono::steady_clock::now();
    road_s.push_back(std::chrono::duration<double>(end - t0).count());
    request_s.push_back(std::chrono::duration<double>(asked_at - t0).count());
    approval_s.push_back(std::chrono::duration<double>(approved_at - approving_at).count());
    polls_s.push_back(std::chrono::duration<double>(end - approved_at).count());
    return std::nullopt;
  }

  int64_t polls = 0;
  std::vector<double> road_s;  // each road's time
  // Each road's steps: the request's answer, the approval's answer, and from
  // that answer to the certificate in hand (the signing and the polls).
  std::vector<double> request_s, approval_s, polls_s;
  std::vector<double> poll_s;  // each poll's answer

 private:
  std::string Nonce() { return StrCat(run_, "-", seq_++); }

  const bench::Peer& device_;
  const bench::Peer& phone_;
  const std::string host_;
  bench::KeepAliveConn device_conn_, phone_conn_;
  const std::string run_;
  int64_t seq_ = 0;
};

void WholeRoad(benchmark::State& state, bool postgres, int gateways) {
  const std::string load_before = LoadAverage();
  Fleet fleet;
  if (auto st = fleet.Start(postgres, gateways); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  const std::string run = base::HexEncode(*crypto::RandomBytes(6));
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < kRoads; ++t) clients.push_back(std::make_unique<Client>(fleet, t, StrCat(run, "-", t)));
  int64_t valid_seconds = 0;  // set by the first road, read-only after it
  if (auto err = clients[0]->Road(valid_seconds)) {
    state.SkipWithError(err->c_str());
    return;
  }

  std::mutex mu;
  std::optional<std::string> failure;  // guarded by mu: the first failure
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(what);
  };
  const std::function<void(int)> roads = [&](int t) {
    for (int i = 0; i < kSliceRoads; ++i) {
      if (auto err = clients[t]->Road(valid_seconds)) {
        fail(std::move(*err));
        return;
      }
    }
  };
  // The bare appends of one slice, as many as a road slice makes, spread
  // over the first `writers` threads (thread t appends to ledger t % gateways).
  int64_t bare_per_slice = 0;
  int writers = kRoads;
  const std::function<void(int)> appends = [&](int t) {
    if (t >= writers) return;
    for (int64_t i = t; i < bare_per_slice; i += writers) {
      auto e = fleet.bare(t).Append(i % 2 == 0 ? bench::SessionEntry(fleet.devices[t].id)
                                               : bench::DecisionEntry(fleet.phones[t % kPhones].id));
      if (!e) {
        fail(StrCat("bare append: ", e.error().message()));
        return;
      }
    }
  };
  bench::Crew crew(kRoads);
  const auto head = [&]() -> std::optional<int64_t> {
    auto h = fleet.LedgerHead();
    if (!h) fail(StrCat("ledger head: ", h.error().message()));
    return h ? std::optional<int64_t>(*h) : std::nullopt;
  };
  // The bare rate from `n` threads.
  const auto bare_rate = [&](int n) {
    writers = n;
    return static_cast<double>(bare_per_slice) / crew.Run(appends);
  };

  // A warm-up slice: connections, caches, the first client notes; and the
  // appends one road makes, which sizes the bare slices.
  const int64_t roads_per_slice = int64_t{kRoads} * kSliceRoads;
  const auto h0 = head();
  crew.Run(roads);
  const auto h1 = head();
  if (failure || !h0 || !h1) {
    state.SkipWithError((failure ? *failure : "ledger head").c_str());
    return;
  }
  bare_per_slice = *h1 - *h0;

  std::vector<double> road_rates, bare_many, bare_one, ratios, limits;
  int64_t roads_done = 0, appends_done = 0;
  double apr_min = 1e9, apr_max = 0;
  int64_t polls_before = 0;
  for (const auto& c : clients) {
    polls_before += c->polls;
    c->road_s.clear();
    c->request_s.clear();
    c->approval_s.clear();
    c->polls_s.clear();
    c->poll_s.clear();
  }
  int turn = 0;
  for (auto _ : state) {
    double road_s = 0, many = 0, one = 0;
    std::optional<int64_t> before, after;
    const auto road_slice = [&] {
      before = head();
      road_s = crew.Run(roads);
      after = head();
    };
    if (turn++ % 2 == 0) {
      road_slice();
      many = bare_rate(kRoads);
      one = bare_rate(gateways);
    } else {
      one = bare_rate(gateways);
      many = bare_rate(kRoads);
      road_slice();
    }
    if (failure || !before || !after) {
      state.SkipWithError((failure ? *failure : "ledger head").c_str());
      return;
    }
    const double apr = static_cast<double>(*after - *before) / static_cast<double>(roads_per_slice);
    const double road_rate = static_cast<double>(roads_per_slice) / road_s;
    const double bare = std::max(many, one);
    road_rates.push_back(road_rate);
    bare_many.push_back(many);
    bare_one.push_back(one);
    limits.push_back(bare / apr);
    ratios.push_back(apr * road_rate / bare);
    apr_min = std::min(apr_min, apr);
    apr_max = std::max(apr_max, apr);
    roads_done += roads_per_slice;
    appends_done += *after - *before;
    state.SetIterationTime(road_s + static_cast<double>(bare_per_slice) * (1 / many + 1 / one));
  }
  int64_t polls = -polls_before;
  std::vector<double> times, requests, approvals, to_cert, each_poll;
  for (const auto& c : clients) {
    polls += c->polls;
    times.insert(times.end(), c->road_s.begin(), c->road_s.end());
    requests.insert(requests.end(), c->request_s.begin(), c->request_s.end());
    approvals.insert(approvals.end(), c->approval_s.begin(), c->approval_s.end());
    to_cert.insert(to_cert.end(), c->polls_s.begin(), c->polls_s.end());
    each_poll.insert(each_poll.end(), c->poll_s.begin(), c->poll_s.end());
  }
  std::sort(times.begin(), times.end());
  state.counters["measured_per_s"] = bench::Median(road_rates);
  state.counters["baseline_per_s"] = bench::Median(limits);
  state.counters["ratio"] = bench::Median(ratios);
  state.counters["bare_many_per_s"] = bench::Median(bare_many);
  state.counters["bare_one_per_s"] = bench::Median(bare_one);
  state.counters["appends_per_road"] = static_cast<double>(appends_done) / static_cast<double>(roads_done);
  state.counters["appends_min"] = apr_min;
  state.counters["appends_max"] = apr_max;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["polls_per_road"] = static_cast<double>(polls) / static_cast<double>(roads_done);
  state.counters["road_p50_ms"] = times[times.size() / 2] * 1000;
  state.counters["road_p99_ms"] = times[times.size() * 99 / 100] * 1000;
  state.counters["request_p50_ms"] = bench::Median(requests) * 1000;
  state.counters["approval_p50_ms"] = bench::Median(approvals) * 1000;
  state.counters["to_cert_p50_ms"] = bench::Median(to_cert) * 1000;
  state.counters["poll_p50_ms"] = bench::Median(each_poll) * 1000;
  state.counters["writers_one"] = gateways;
  state.SetLabel(StrCat("load ", load_before, " -> ", LoadAverage()));
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    std::printf(
        "\nroads/s against the ledger's limit in roads/s (bare appends/s over appends per road),\n"
        "medians of %d turns; ratio = appends per road x roads/s / bare appends/s\n",
        kTurns);
    return PrintRatioTable(
        "road / ledger limit", [](const std::string&) { return 0.5; },
        [](const Counters& res) {
          std::printf(
              "%-34s bare appends %.0f/s from %d threads, %.0f/s from %.0f; %.2f appends per road "
              "(%.2f..%.2f); ratio %.0f%%..%.0f%%\n",
              "", res.at("bare_many_per_s"), kRoads, res.at("bare_one_per_s"), res.at("writers_one"),
              res.at("appends_per_road"), res.at("appends_min"), res.at("appends_max"), res.at("ratio_min") * 100,
              res.at("ratio_max") * 100);
          std::printf("%-34s %.2f polls per road; a road takes %.1f ms (median), %.1f ms (p99)\n", "",
                      res.at("polls_per_road"), res.at("road_p50_ms"), res.at("road_p99_ms"));
          std::printf(
              "%-34s medians: request answered in %.1f ms, approval in %.1f ms, certificate %.1f ms after it, "
              "a poll answered in %.1f ms\n",
              "", res.at("request_p50_ms"), res.at("approval_p50_ms"), res.at("to_cert_p50_ms"), res.at("poll_p50_ms"));
        });
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  // Whatever happens, the run ends: the gateways die with it.
  ::alarm(15 * 60);
  struct Case {
    const char* name;
    bool postgres;
    int gateways;
  };
  for (const Case& c : {Case{"WholeRoadSQLite", false, 1}, Case{"WholeRoadPostgres", true, 1},
                        Case{"WholeRoadPostgresRedis.2gateways", true, 2}}) {
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& s) { WholeRoad(s, c.postgres, c.gateways); })
        ->Iterations(kTurns)
        ->UseManualTime();
  }
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
