// Signed requests through the client and phone API's outer chain (access log,
// recovery, signature check with its replay guard, tally, version gate) and
// router, over keep-alive connections of a load client whose requests are
// signed beforehand, beside raw Ed25519 verifies of the same texts on the
// same number of threads, in one run.
//
// Targets: >= 70% of the verify rate with nonces in memory, >= 50% with the
// replay guard on Redis (KOVRIN_TEST_REDIS; skipped without it). Prints the
// ratios; exits 1 when one misses its target.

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
#include <map>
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
#include "adapter/state/web_session_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/sig/sig.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "keepalive_client.h"
#include "redis/client.h"
#include "support/api_families.h"

namespace kovrin {
namespace {

namespace http = adapter::httpapi;

// These two counts fix the load of each phase: 4 threads times 10,000 requests gives 40,000
// verifies, 40,000 signed requests and 40,000 unsigned ones per round. The verify loop and the
// load client share the thread count, so their times can be divided by each other.
constexpr int kThreads = 4;
constexpr int kPerThread = 10000;
constexpr std::string_view kKeyID = "bench-admin";
constexpr std::string_view kPath = "/v1/admin/clients";

// The verify baseline reads only text and sig, while the load client sends wire. The unsigned
// requests fill in wire alone.
struct Signed {
  std::string text;  // the signed text
  Bytes sig;
  std::string wire;  // the whole HTTP request
};

// The gateway side: registries, API, router and server, one per mode.
class Gateway {
 public:
  // The signer is registered and approved before the server starts, so the first request already
  // finds its key. A given guard is borrowed, not owned, and must outlive this object.
  Gateway(const Bytes& pub, port::NonceGuard* nonces) : freeze_state_(freeze_) {
    core::signer::SignerRecord s;
    s.SignerID = std::string(kKeyID);
    s.PublicKey = pub;
    s.KeyType = "ed25519";
    s.Role = "admin";
    KOVRIN_CHECK(signers_.Register(s).ok());
    KOVRIN_CHECK(signers_.Approve(kKeyID).ok());
    kovrin::testing::FamilyParts d;
    d.signers = &signers_;
    d.devices = &devices_;
    d.servers = &servers_;
    d.freeze = &freeze_state_;
    d.sessions = &sessions_;
    // Null selects the in-memory guard built over sessions_.
    d.nonces = nonces != nullptr ? nonces : session_nonces_.get();
    d.logger = logging::New("warn", "json");
    api_ = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, d);
    KOVRIN_CHECK(api_->Routes(router_).ok());
    http::Handler chain =
        http::RequestLog(logging::New("warn", "json"), http::Recover(api_->Chain(router_.AsHandler())));
    http::ServerOptions o;
    // Port 0 lets the kernel pick a free port, which port() reports once the server has started.
    o.addr = "127.0.0.1:0";
    o.logger = logging::New("warn", "json");
    server_ = std::make_unique<http::Server>(o, chain);
    KOVRIN_CHECK(server_->Start().ok());
  }
  // Shutdown comes first, while the registries, API and router that the handlers use are still
  // alive.
  ~Gateway() { (void)server_->Shutdown(Duration::Seconds(1)); }
  uint16_t port() const { return server_->Port(); }

 private:
  // Declaration order matters here: freeze_state_ is built from freeze_ and session_nonces_ from
  // the address of sessions_, so each must follow its source. Destruction runs in reverse, which
  // removes the server before what it serves.
  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  adapter::state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  std::unique_ptr<port::NonceGuard> session_nonces_ = adapter::state::NewSessionNonceGuard(&sessions_);
  std::unique_ptr<kovrin::testing::Families> api_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// One timestamp, taken at the start, is shared by the whole batch; only the nonces differ.
std::vector<std::vector<Signed>> SignAll(const crypto::Ed25519Signer& signer, const std::string& run) {
  std::vector<std::vector<Signed>> all(kThreads);
  const int64_t ts = Time::Now().Unix();
  for (int t = 0; t < kThreads; ++t) {
    all[t].reserve(kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
      Signed s;
      // Unique across threads and rounds: run "r0a1b2c3d4", thread 2, request 17 give
      // "r0a1b2c3d4-2-17". A repeat would be refused by the replay guard.
      const std::string nonce = StrCat(run, "-", t, "-", i);
      // The key id, method, path, timestamp and nonce signed here must equal those written into
      // wire below, or the signature will not match the request.
      s.text = core::sig::NativeRequest(kKeyID, "GET", kPath, {}, ts, nonce);
      s.sig = *signer.Sign(base::AsBytes(s.text));
      s.wire = StrCat("GET ", kPath, " HTTP/1.1\r\nHost: bench\r\nX-Device-Key-ID: ", kKeyID, "\r\nX-Sig-Ts: ", ts,
                      "\r\nX-Sig-Nonce: ", nonce, "\r\nX-Sig: ", base::Base64Encode(s.sig), "\r\n\r\n");
      all[t].push_back(std::move(s));
    }
  }
  return all;
}

void SignedVsVerify(benchmark::State& state, bool redis_guard) {
  // Declared before the gateway, and the client before the guard, so that each outlives its user.
  std::unique_ptr<redis::Client> redis;
  std::unique_ptr<port::NonceGuard> guard;
  if (redis_guard) {
    const char* addr = std::getenv("KOVRIN_TEST_REDIS");
    if (addr == nullptr || *addr == '\0') {
      state.SkipWithError("KOVRIN_TEST_REDIS is not set");
      return;
    }
    redis::Options o;
    o.Addr = addr;
    o.PoolSize = kThreads * 4;
    redis = std::make_unique<redis::Client>(o);
    // A random prefix keeps nonces left in Redis by one run apart from those of the next.
    guard = adapter::state::NewRedisNonceGuard(*redis, "kovrin:bench-" + base::HexEncode(*crypto::RandomBytes(4)));
  }
  auto priv = crypto::Ed25519PrivateKeyFromSeed(Bytes(32, 7));
  const Bytes pub = *crypto::Ed25519PublicBytes(*priv);
  const auto pub_key = *crypto::Ed25519PublicKey(pub);
  const auto signer = *crypto::Ed25519Signer::New(*priv);
  Gateway gw(pub, guard.get());

  double verify_s = 0, signed_s = 0, plain_s = 0;
  // Built once and resent every round, since these requests carry no nonce to use up.
  std::vector<std::vector<Signed>> plain(kThreads);
  for (auto& list : plain) {
    list.resize(kPerThread);
    for (auto& r : list) r.wire = StrCat("GET ", kPath, " HTTP/1.1\r\nHost: bench\r\n\r\n");
  }
  int64_t n = 0;
  int round = 0;
  for (auto _ : state) {
    // Each round needs fresh nonces, so it signs a new batch. This happens outside the timed
    // phases.
    const auto reqs = SignAll(signer, StrCat("r", round++, base::HexEncode(*crypto::RandomBytes(4))));
    std::atomic<int> bad{0};
    const double v = bench::OnThreads(kThreads, [&](int t) {
      for (const Signed& s : reqs[t]) {
        if (!crypto::Ed25519Verify(pub_key, base::AsBytes(s.text), s.sig)) ++bad;
      }
    });
    std::atomic<int> served{0};
    const double h =
        bench::OnThreads(kThreads, [&](int t) { served += bench::DriveKeepAlive(gw.port(), reqs[t], "200"); });
    // Without a figure of its own: the same route and chain without a key
    // id (answered 401 by the handler), what the transport alone allows.
    std::atomic<int> plain_served{0};
    const double p =
        bench::OnThreads(kThreads, [&](int t) { plain_served += bench::DriveKeepAlive(gw.port(), plain[t], "401"); });
    // Checked before the totals are touched, because a refused request may cost less than a served
    // one and would distort the rate.
    if (bad != 0 || served != kThreads * kPerThread || plain_served != kThreads * kPerThread) {
      state.SkipWithError("a request was not served");
      return;
    }
    verify_s += v;
    signed_s += h;
    plain_s += p;
    n += kThreads * kPerThread;
    // Manual time covers the three phases and leaves out the signing.
    state.SetIterationTime(v + h + p);
  }
  state.counters["measured_per_s"] = static_cast<double>(n) / signed_s;
  state.counters["baseline_per_s"] = static_cast<double>(n) / verify_s;
  // Both sides handled the same n, so the rates reduce to a quotient of times: 2.0 s of verifies
  // against 2.5 s of signed requests gives 0.8, above the 0.7 target.
  state.counters["ratio"] = verify_s / signed_s;
  state.counters["unsigned_per_s"] = static_cast<double>(n) / plain_s;
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    // The target is chosen by benchmark name: one containing "Redis" gets 0.5, any other 0.7.
    // Renaming the registrations in main can therefore change the limit.
    return PrintRatioTable(
        "signed requests / verifies",
        [](const std::string& name) { return name.find("Redis") != std::string::npos ? 0.5 : 0.7; },
        [](const Counters& res) {
          std::printf("%-34s unsigned requests on the same route: %.0f/s\n", "", res.at("unsigned_per_s"));
        });
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  // False leaves the guard null, so the gateway falls back to its in-memory one. Three iterations
  // make 120,000 signed requests.
  benchmark::RegisterBenchmark("SignedMemoryNonces", [](benchmark::State& s) { SignedVsVerify(s, false); })
      ->Iterations(3)
      ->UseManualTime();
  benchmark::RegisterBenchmark("SignedRedisNonces", [](benchmark::State& s) { SignedVsVerify(s, true); })
      ->Iterations(3)
      ->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
