// Phone pushes against baselines measured in the same run, on loopback:
//
// - Apple: approval pushes per second through the Apple sender (signed body,
//   payload, provider token, HTTP/2) from 64 callers into the fake Apple
//   service, beside h2load posting the same payload with the same headers
//   over as many connections (one request in flight on each). Target: at
//   least 50% of h2load's rate, with one provider token for the whole run.
// - Relay: approval pushes through the relay sender (signed body, the notice
//   sealed for the phone, the archive copy sealed to the audit key) into a
//   fake relay, beside plain client POSTs of bodies of the same size from as
//   many callers. Target: at least 60%.
//
// The two sides alternate in rounds, so a change of load on a shared machine
// hits both alike.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/push/apns.h"
#include "adapter/push/approval_body.h"
#include "adapter/push/audit_key.h"
#include "adapter/push/relay.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "gatewaykey/gatewaykey.h"
#include "httpclient/client.h"
#include "support/fake_apns.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin {
namespace {

using Steady = std::chrono::steady_clock;

// The Apple side uses this one number for the pushing threads, the warm-up calls and h2load's
// connections, so a change here moves the sender and its baseline together.
constexpr int kCallers = 64;
// Spread over 64 callers this is 100 pushes each on average. The same number must come back as the
// rise in the fake's request count and in h2load's "succeeded" figure, or the run is abandoned.
constexpr int kApplePerRound = 6400;
constexpr int kRelayCallers = 8;
constexpr int kRelayPerRound = 800;

// The expiry is counted from the moment of the call. Each benchmark therefore builds its payload
// once, before the clock starts, and sends that same one throughout.
port::ApprovalPushPayload Payload() {
  port::ApprovalPushPayload p;
  p.RequestID = "3f2a9c1e-77b0-4d5e-9a1b-0c2d3e4f5a6b";
  p.TargetHost = "db1.prod.example.com";
  p.TargetName = "Primary DB";
  p.TargetUser = "root";
  p.Requester = "8c1d6e0f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
  p.ExpiresAt = Time::Now().Add(Duration::Minutes(10)).In(3600);
  p.CurrentStep = 1;
  return p;
}

// Runs `n` calls of `call` spread over `callers` threads; gives the seconds.
template <class F>
double Spread(int callers, int n, F call) {
  // Hands out the calls: fetch_add returns the old value, so exactly the values 0 to n - 1 lead to
  // a call, and a fast thread simply takes more of them. Each thread draws one value past the end
  // before it stops, so with n = 6400 and 64 callers the counter finishes at 6464.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  // The clock starts before the threads do, so starting and joining them counts towards the
  // result.
  const auto t0 = Steady::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) call();
    });
  }
  // The threads hold references to the counter and to `call`, both local here, so they must all
  // end before the function returns. The time thus runs to the last call's end.
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// A non-empty `error` means the setup stopped partway: members filled after that point, such as
// `sender`, are still null or empty and must not be used.
struct AppleSetup {
  testing::TempDir dir;
  testing::TestPki pki;
  std::unique_ptr<testing::FakeApns> apns;
  std::unique_ptr<port::PayloadSigner> gateway_key;  // the gateway's own file key
  std::unique_ptr<adapter::push::Sender> sender;
  std::string payload_file;
  std::string error;
};

// The setup runs once, on the first call, and is never deleted, so the fake service, the sender
// and its token carry over if the library enters the benchmark function again. Counts taken from
// the fake are therefore running totals.
AppleSetup* Apple() {
  static AppleSetup* s = [] {
    auto* a = new AppleSetup;
    auto pki = testing::MakeTestPki(a->dir.path().string());
    if (!pki) {
      a->error = pki.error().message();
      return a;
    }
    a->pki = *pki;
    auto gk = gatewaykey::LoadOrCreateFileKey(a->dir.Sub("gateway_key.pem"));
    if (!gk) {
      a->error = gk.error().message();
      return a;
    }
    a->gateway_key = std::move(*gk);
    a->apns = std::make_unique<testing::FakeApns>(a->pki.ServerTls(), 4);
    // With recording off, the benchmark still relies on the fake's request count and its set of
    // authorizations.
    a->apns->SetRecording(false);
    auto key = crypto::GenerateP256Key();
    const std::string key_path = a->dir.Sub("apns.p8");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // key file before its path goes to the sender.
    std::ofstream(key_path) << crypto::EncodePEM("PRIVATE KEY", *crypto::MarshalPKCS8PrivateKey(*key));
    adapter::push::SenderOptions o;
    o.TeamID = "TEAM123456";
    o.KeyID = "KEY7654321";
    o.KeyPath = key_path;
    o.Topic = "com.example.approver";
    o.ProductionURL = a->apns->URL();
    // The fake's certificate comes from the same test PKI, so its CA has to be named here for the
    // TLS connection to be accepted.
    o.CAFile = a->pki.ca_cert_file;
    o.Logger = logging::Logger(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
    auto sender = adapter::push::New(o);
    if (!sender) {
      a->error = sender.error().message();
      return a;
    }
    a->sender = std::move(*sender);
    a->sender->SetGatewayKey(a->gateway_key.get());
    // h2load posts what the sender posts: a signed approval payload of the
    // same shape.
    const auto body = adapter::push::BuildSignedApprovalBody(a->gateway_key.get(), o.Logger, Payload());
    a->payload_file = a->dir.Sub("payload.json");
    // The body is signed once and written out, so h2load posts fixed bytes while the sender does
    // its own work for each push. That difference is what the ratio shows.
    std::ofstream(a->payload_file) << adapter::push::AppleApprovalPayload(body.Body);
    return a;
  }();
  return s;
}

// h2load's rate for `n` requests, or a negative value.
double H2loadRate(AppleSetup& a, const std::string& authorization, int n) {
  // Half the hardware threads, held between 1 and 4: 16 gives 4, 6 gives 3, and 0, which the
  // library returns when it cannot tell, gives 1.
  const int threads = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency()) / 2));
  const std::string cmd = StrCat(
      "h2load -n ", n, " -c ", kCallers, " -m 1 -t ", threads, " -d ", a.payload_file, " -H 'authorization: ",
      authorization, "' -H 'apns-topic: com.example.approver' -H 'apns-push-type: alert' -H 'apns-priority: 10'",
      " -H 'content-type: application/json' ", a.apns->URL(), "/3/device/", testing::FakeApns::kTokenOK,
      " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  while (size_t got = fread(buf, 1, sizeof(buf), p)) out.append(buf, got);
  // pclose returns the command's exit status, so a failed h2load is caught here even if it printed
  // something.
  if (pclose(p) != 0) return -1;
  // "finished in 1.02s, 6270.39 req/s, ..." and "requests: N total, N started, N done, N succeeded, ..."
  const size_t fin = out.find("finished in ");
  // The search includes the full count: for 6400 requests it needs "6400 succeeded", so a run with
  // even one failed request gives no rate.
  const size_t ok = out.find(StrCat(n, " succeeded"));
  if (fin == std::string::npos || ok == std::string::npos) return -1;
  // In "finished in 1.02s, 6270.39 req/s" the first comma after the marker ends the duration. The
  // number starts two characters later, and stod stops at the space after 6270.39.
  const size_t comma = out.find(", ", fin);
  return std::stod(out.substr(comma + 2));
}

void ApplePushVsH2load(benchmark::State& state) {
  AppleSetup* a = Apple();
  if (!a->error.empty()) {
    state.SkipWithError(a->error.c_str());
    return;
  }
  if (std::system("command -v h2load >/dev/null 2>&1") != 0) {
    state.SkipWithError("h2load is not installed (nghttp2-client)");
    return;
  }
  const port::ApprovalPushPayload payload = Payload();
  auto push = [&] { a->sender->SendApprovalPush(testing::FakeApns::kTokenOK, payload, std::nullopt); };
  // Run untimed, so that the first round does not pay for this setup.
  Spread(kCallers, kCallers, push);  // connections and the provider token
  const auto tokens = a->apns->Authorizations();
  // h2load is given this token as its own header, so there must be exactly one to pick.
  if (tokens.size() != 1) {
    state.SkipWithError("the warm-up made more than one provider token");
    return;
  }
  const std::string authorization = *tokens.begin();
  double sender_s = 0, h2load_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Read afresh in each round, because the total also holds the warm-up and h2load's earlier
    // requests.
    const size_t before = a->apns->RequestCount();
    const double s = Spread(kCallers, kApplePerRound, push);
    // The push call hands back nothing that is checked here, so the fake's count is the evidence
    // that the pushes arrived. A round that lost some would otherwise look fast.
    if (a->apns->RequestCount() - before != static_cast<size_t>(kApplePerRound)) {
      state.SkipWithError("not every push reached the fake");
      return;
    }
    const double rate = H2loadRate(*a, authorization, kApplePerRound);
    if (rate <= 0) {
      state.SkipWithError("h2load failed");
      return;
    }
    sender_s += s;
    // Turns h2load's own rate back into seconds: 6400 requests at 6270.39 per second are about
    // 1.02 s. The time to launch the process stays out of it.
    h2load_s += kApplePerRound / rate;
    n += kApplePerRound;
    state.SetIterationTime(s + kApplePerRound / rate);
  }
  state.counters["measured_per_s"] = n / sender_s;
  state.counters["baseline_per_s"] = n / h2load_s;
  // Both sides handled the same n, so the ratio of rates reduces to the inverse ratio of times:
  // 1.2 s for h2load against 2 s for the sender gives 0.6.
  state.counters["ratio"] = h2load_s / sender_s;
  // h2load sent the sender's own token.
  state.counters["provider_tokens"] = static_cast<double>(a->apns->Authorizations().size());
  state.counters["connections"] = static_cast<double>(a->apns->ConnectionCount());
}

void RelayPushVsPlainPost(benchmark::State& state) {
  testing::FakeHttpServer relay([](const testing::HttpRequest&) {
    return testing::HttpResponse{.body = R"({"status":"ok"})"};
  });
  testing::TempDir dir;
  auto gk = gatewaykey::LoadOrCreateFileKey(dir.Sub("gateway_key.pem"));
  if (!gk) {
    state.SkipWithError(gk.error().message().c_str());
    return;
  }
  auto& gateway_key = *gk;
  const logging::Logger quiet(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
  auto made = adapter::push::NewRelay(relay.URL(), "relay-token", "", {.Logger = quiet});
  auto audit = adapter::push::AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  auto phone = crypto::P256PublicPoint(*crypto::GenerateP256Key());
  auto plain = httpclient::Client::New({.timeout = Duration::Seconds(10), .prefer_http2 = true});
  if (!made || !audit || !phone || !plain) {
    state.SkipWithError("setup failed");
    return;
  }
  auto& sender = *made;
  sender->SetGatewayKey(gateway_key.get());
  sender->SetAuditKey(*audit);
  // The lookup ignores the token and gives every device the same key, from a copy of its own.
  sender->SetPushPubKeyLookup([pub = *phone](std::string_view) -> Result<Bytes> { return pub; });
  const port::ApprovalPushPayload payload = Payload();
  const std::string device = std::string(testing::FakeApns::kTokenOK);
  auto push = [&] { sender->SendApprovalPush(device, payload, false); };
  // One untimed push, needed before the next line: its recorded request shows how long a finished
  // relay body is.
  push();
  const size_t body_size = relay.Requests().back().body.size();
  // Filler of the same length makes both sides carry equally large bodies, leaving the signing and
  // sealing as the sender's extra work.
  const std::string body(body_size, 'x');
  auto post = [&] {
    auto r = (*plain)->Do({.method = "POST",
                           .url = relay.URL() + "/v1/push",
                           .headers = {{"authorization", "Bearer relay-token"}, {"content-type", "application/json"}},
                           .body = body,
                           .max_body_bytes = 4096,
                           .over_limit = httpclient::OverLimit::kTruncate});
    benchmark::DoNotOptimize(r);
  };
  double sender_s = 0, plain_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const double p = Spread(kRelayCallers, kRelayPerRound, post);
    const double s = Spread(kRelayCallers, kRelayPerRound, push);
    sender_s += s;
    plain_s += p;
    n += kRelayPerRound;
    state.SetIterationTime(s + p);
  }
  state.counters["measured_per_s"] = n / sender_s;
  state.counters["baseline_per_s"] = n / plain_s;
  state.counters["ratio"] = plain_s / sender_s;
  state.counters["body_bytes"] = static_cast<double>(body_size);
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-28s %14s %14s %8s %8s\n", "measured / baseline", "rate/s", "baseline/s", "ratio", "target");
    for (const auto& [name, res] : results_) {
      // rfind with position 0 matches only at the start of the name, so this is a prefix test: the
      // Apple benchmark gets 0.5 and any other name 0.6.
      const double target = name.rfind("Apple", 0) == 0 ? 0.5 : 0.6;
      const double ratio = res.at("ratio");
      const bool below = ratio < target;
      // The library adds suffixes such as "/iterations:5" to the registered name; cutting at the
      // first slash prints the plain name.
      std::printf("%-28s %14.0f %14.0f %7.0f%% %7.0f%%%s\n", name.substr(0, name.find('/')).c_str(),
                  res.at("measured_per_s"), res.at("baseline_per_s"), ratio * 100, target * 100,
                  below ? "  below target" : "");
      // Only the Apple benchmark sets this counter, so the relay row skips the block.
      if (auto it = res.find("provider_tokens"); it != res.end()) {
        std::printf("%-28s provider tokens: %.0f, connections: %.0f\n", "", it->second, res.at("connections"));
        if (it->second != 1) {
          std::printf("%-28s more than one provider token in the run\n", "");
          ok = false;
        }
      }
      // One miss makes the whole result false, and later rows cannot turn it back.
      ok = ok && !below;
    }
    return ok;
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  // Manual time makes the library use the seconds each round reports, leaving out the checks and
  // process launches between them. Five rounds make 32,000 timed pushes.
  benchmark::RegisterBenchmark("ApplePushVsH2load", ApplePushVsH2load)->Iterations(5)->UseManualTime();
  benchmark::RegisterBenchmark("RelayPushVsPlainPost", RelayPushVsPlainPost)->Iterations(5)->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
