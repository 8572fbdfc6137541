// Onboarding in one run, each beside its own baseline:
//
// - Registrations and enrolments: phones registering and clients enrolling
//   over keep-alive HTTP connections through the client and phone API's
//   outer chain, each one persisted to SQLite, beside bare store inserts of
//   records of the same shape into the same database on as many threads.
//   Target >= 50%.
// - The identity-certificate re-check: 1,000 parked certificates asked about
//   again (gateway-signed questions through the CA hub to a test CA that
//   answers at once, each promotion saved to the store), beside 1,000 bare
//   identity checks through the same hub. Target >= 70%.
//
// Prints the ratios; exits 1 when one misses its target.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/record_writer.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/repo/units.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/web_session_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "gatewaykey/gatewaykey.h"
#include "keepalive_client.h"
#include "ledger/ledger.h"
#include "support/api_families.h"
#include "support/ca_peer/test_ca.h"
#include "support/signer_changes.h"

namespace kovrin {
namespace {

namespace http = adapter::httpapi;
using Steady = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kPerThread = 1000;  // of each kind
constexpr int kParked = 1000;

logging::Logger Quiet() { return logging::New("error", "json"); }

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kovrin-onboarding-XXXXXX").string();
  KOVRIN_CHECK(::mkdtemp(t.data()) != nullptr);
  return t;
}

// One database, its store, the registries and the API behind the HTTP server.
class Gateway {
 public:
  explicit Gateway(const std::string& dir) : freeze_state_(freeze_) {
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir + "/gateway.db"));
    KOVRIN_CHECK(db.ok());
    db_ = std::move(*db);
    auto store = adapter::repo::New(*db_, Quiet());
    KOVRIN_CHECK(store.ok());
    store_ = std::move(*store);
    auto key = gatewaykey::LoadOrCreateFileKey(dir + "/gateway_key.pem");
    KOVRIN_CHECK(key.ok());
    key_ = std::move(*key);
    auto ledger = ledger::Ledger::OpenWithDB(*db_);
    KOVRIN_CHECK(ledger.ok());
    ledger_ = std::move(*ledger);
    units_ = std::make_unique<adapter::repo::Units>(*store_, nullptr, nullptr, *ledger_);
    writes_ = std::make_unique<adapter::repo::RecordWriter>(*store_, nullptr, nullptr);
    adapter::castore::HubOptions ho;
    ho.token = "bench-token";
    ho.logger = Quiet();
    hub_ = std::make_unique<adapter::castore::Hub>(ho);
    // The signers' changes as the gateway makes them: units on the store and
    // the ledger, one lane.
    changes_ = std::make_unique<kovrin::testing::SignerChangesFor>(
        signers_, *units_, *writes_,
        kovrin::testing::SignerChangesOptions{.ca = hub_.get(), .key = key_.get(), .logger = Quiet()});
    KOVRIN_CHECK(router_.Handle("GET /v1/ca/ws", hub_->Handler()).ok());
    Rebuild(true);
    KOVRIN_CHECK(api_->Routes(router_).ok());
    http::Handler chain = http::RequestLog(Quiet(), http::Recover(api_->Chain(router_.AsHandler())));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.logger = Quiet();
    server_ = std::make_unique<http::Server>(o, chain);
    KOVRIN_CHECK(server_->Start().ok());
  }
  ~Gateway() {
    ca_.reset();
    (void)server_->Shutdown(Duration::Seconds(1));
  }
  uint16_t port() const { return server_->Port(); }

  // The API with the signers' changes on the store's units when
  // `with_store`, else on in-memory units only; routes stay with the first
  // one.
  void Rebuild(bool with_store) {
    kovrin::testing::FamilyParts d;
    d.signers = &signers_;
    if (with_store) d.signer_changes = &changes_->changes();
    d.devices = &devices_;
    d.servers = &servers_;
    d.freeze = &freeze_state_;
    d.sessions = &sessions_;
    d.nonces = nonces_.get();
    d.identity = key_.get();
    d.logger = Quiet();
    d.cert_validator = hub_.get();
    if (api_) {
      spare_ = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, d);
      std::swap(api_, spare_);
      return;
    }
    api_ = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, d);
  }

  // A test CA that answers every identity check at once, valid.
  void ConnectCA() {
    kovrin::testing::TestCAOptions o;
    o.url = StrCat("ws://127.0.0.1:", port(), "/v1/ca/ws");
    o.token = "bench-token";
    o.sign = kovrin::testing::TestCAOptions::Mode::kFixed;
    ca_ = std::make_unique<kovrin::testing::TestCA>(o);
    KOVRIN_CHECK(ca_->Start().ok());
    while (!hub_->IsConnected()) std::this_thread::yield();
  }

  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  adapter::state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  std::unique_ptr<port::NonceGuard> nonces_ = adapter::state::NewSessionNonceGuard(&sessions_);
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<adapter::repo::Store> store_;
  std::unique_ptr<port::PayloadSigner> key_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<adapter::repo::Units> units_;
  std::unique_ptr<adapter::repo::RecordWriter> writes_;
  std::unique_ptr<adapter::castore::Hub> hub_;
  std::unique_ptr<kovrin::testing::SignerChangesFor> changes_;
  std::unique_ptr<kovrin::testing::Families> api_;
  std::unique_ptr<kovrin::testing::Families> spare_;  // the first API, which the routes still name
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<kovrin::testing::TestCA> ca_;
};

std::string Post(std::string_view path, const std::string& body) {
  return StrCat("POST ", path,
                " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: ", body.size(),
                "\r\n\r\n", body);
}

void RegistrationsVsInserts(benchmark::State& state) {
  const std::string dir = TempDir();
  Gateway gw(dir);
  const Bytes key = *crypto::RandomBytes(32);
  const std::string key_b64 = base::Base64Encode(key);
  double http_s = 0, bare_s = 0;
  int64_t n = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string run = StrCat("r", round++);
    std::vector<std::vector<std::string>> reqs(kThreads);
    std::vector<std::vector<core::signer::SignerRecord>> signers(kThreads);
    std::vector<std::vector<core::device::EnrolledDevice>> devices(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = StrCat(run, "-", t, "-", i);
        reqs[t].push_back(Post("/v1/signers/register", StrCat("{\"device_id\":\"phone-", id, "\",\"public_key\":\"",
                                                              key_b64, "\",\"key_type\":\"ed25519\",\"name\":\"Phone ",
                                                              id, "\",\"platform\":\"ios\"}")));
        reqs[t].push_back(Post("/v1/devices/enroll", StrCat("{\"device_id\":\"dev-", id, "\",\"public_key\":\"",
                                                            key_b64, "\",\"key_type\":\"ed25519\",\"name\":\"ws ", id,
                                                            "\",\"hostname\":\"host\",\"key_source\":\"tpm\"}")));
        // The same records as the handlers make, under other ids.
        core::signer::SignerRecord s;
        s.SignerID = StrCat("bare-phone-", id);
        s.Name = StrCat("Phone ", id);
        s.PublicKey = key;
        s.KeyType = "ed25519";
        s.Platform = "ios";
        s.Role = "user";
        s.RegisteredAt = s.LastSeen = Time::Now();
        s.VerificationCode = "1234";
        signers[t].push_back(std::move(s));
        core::device::EnrolledDevice d;
        d.DeviceID = StrCat("bare-dev-", id);
        d.Name = StrCat("ws ", id);
        d.Hostname = "host";
        d.PublicKey = key;
        d.KeyType = "ed25519";
        d.KeySource = "tpm";
        d.EnrolledAt = d.LastSeen = Time::Now();
        d.VerificationCode = "1234";
        devices[t].push_back(std::move(d));
      }
    }
    std::atomic<int> served{0};
    const double h =
        bench::OnThreads(kThreads, [&](int t) { served += bench::DriveKeepAlive(gw.port(), reqs[t], "200"); });
    const double b = bench::OnThreads(kThreads, [&](int t) {
      for (int i = 0; i < kPerThread; ++i) {
        static_cast<void>(gw.store_->InsertSigner(signers[t][i]));
        static_cast<void>(gw.store_->InsertDevice(devices[t][i]));
      }
    });
    if (served != 2 * kThreads * kPerThread) {
      state.SkipWithError("a registration was not served");
      break;
    }
    http_s += h;
    bare_s += b;
    n += 2 * kThreads * kPerThread;
    state.SetIterationTime(h + b);
  }
  state.counters["measured_per_s"] = static_cast<double>(n) / http_s;
  state.counters["baseline_per_s"] = static_cast<double>(n) / bare_s;
  state.counters["ratio"] = bare_s / http_s;
  std::filesystem::remove_all(dir);
}

// `with_store`: each promotion is also saved to SQLite (a figure of its own,
// without a target: the database's commit is most of it, and the first
// benchmark measures those against bare inserts).
void RecheckVsBareChecks(benchmark::State& state, bool with_store) {
  const std::string dir = TempDir();
  Gateway gw(dir);
  if (!with_store) gw.Rebuild(false);
  gw.ConnectCA();
  const Bytes key = *crypto::RandomBytes(32);
  double recheck_s = 0, bare_s = 0;
  int64_t n = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string run = StrCat("r", round++);
    for (int i = 0; i < kParked; ++i) {
      core::signer::SignerRecord s;
      s.SignerID = StrCat("parked-", run, "-", i);
      s.PublicKey = key;
      s.KeyType = "ed25519";
      s.Role = "admin";
      KOVRIN_CHECK(gw.signers_.Register(s).ok());
      gw.signers_.UpdateIfPresent(s.SignerID, nullptr, [&](core::signer::SignerRecord& r) {
        r.Approved = true;
        r.PendingIdentityCert = base::ToBytes(StrCat("certificate of ", r.SignerID));
        if (with_store) static_cast<void>(gw.store_->InsertSigner(r));
      });
    }
    auto recheck = [&] {
      const auto t0 = Steady::now();
      gw.api_->operators().RevalidatePendingIdentityCerts();
      return std::chrono::duration<double>(Steady::now() - t0).count();
    };
    auto bare = [&] {
      const auto t0 = Steady::now();
      for (int i = 0; i < kParked; ++i) {
        protocol::IdentityCertValidateRequest q;
        q.SignerID = StrCat("bare-", i);
        q.Cert = base::ToBytes(StrCat("certificate of bare-", i));
        q.SignerPublicKeyHex = base::HexEncode(key);
        q.SignerKeyType = "ed25519";
        q.SignerRole = "admin";
        auto a = gw.hub_->ValidateIdentityCert(q);
        KOVRIN_CHECK(a.ok() && a->Valid);
      }
      return std::chrono::duration<double>(Steady::now() - t0).count();
    };
    // The two sides swap places every other round, so that neither always
    // runs in the other's wake.
    double r = 0, b = 0;
    if (round % 2 == 0) {
      r = recheck();
      b = bare();
    } else {
      b = bare();
      r = recheck();
    }
    int left = 0;
    for (const auto& s : gw.signers_.List()) left += s->PendingIdentityCert.empty() ? 0 : 1;
    if (left != 0) {
      state.SkipWithError("a parked certificate was not promoted");
      break;
    }
    recheck_s += r;
    bare_s += b;
    n += kParked;
    state.SetIterationTime(r + b);
  }
  state.counters["measured_per_s"] = static_cast<double>(n) / recheck_s;
  state.counters["baseline_per_s"] = static_cast<double>(n) / bare_s;
  state.counters["ratio"] = bare_s / recheck_s;
  std::filesystem::remove_all(dir);
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    // The re-check with its store writes is a figure without a target.
    return PrintRatioTable("onboarding / baseline", [](const std::string& name) {
      if (name.find("Store") != std::string::npos) return 0.0;
      return name.find("Recheck") != std::string::npos ? 0.7 : 0.5;
    });
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  benchmark::RegisterBenchmark("RegistrationsVsInserts", RegistrationsVsInserts)->Iterations(3)->UseManualTime();
  benchmark::RegisterBenchmark("RecheckVsBareChecks", [](benchmark::State& s) { RecheckVsBareChecks(s, false); })
      ->Iterations(6)
      ->UseManualTime();
  benchmark::RegisterBenchmark("RecheckWithStoreVsBareChecks",
                               [](benchmark::State& s) { RecheckVsBareChecks(s, true); })
      ->Iterations(3)
      ->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
