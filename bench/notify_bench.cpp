// The team notification dispatcher delivering events to four webhook
// channels on a loopback peer, every attempt recorded in SQLite, beside the
// same work done by hand in the same run: the same bodies POSTed with the
// same HTTP client settings by as many threads as the dispatcher has, each
// followed by the same RecordNotifyAttempt call. The ratio charges the
// dispatcher with its queue, the channel listing (and unsealing) per event,
// rendering, the detail handling and its log records.
//
// The peer keeps connections alive, as the real receivers do. SQLite runs on
// a file in /dev/shm when there is one, so the disk's flush time does not
// drown the difference. Reports events per second for both, their ratio, the
// dispatcher's delivery threads and the process's peak thread count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/notify/dispatcher.h"
#include "adapter/notify/secret_box.h"
#include "adapter/repo/notify_store.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "httpclient/client.h"
#include "thread_server.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;
using Steady = std::chrono::steady_clock;

constexpr int kChannels = 4;
constexpr int kBatch = 64;  // events per round

// The process's thread count, from /proc.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

std::string DatabaseDir() {
  const std::filesystem::path shm("/dev/shm");
  const std::filesystem::path base = std::filesystem::exists(shm) ? shm : std::filesystem::temp_directory_path();
  return (base / StrCat("kovrin-notify-bench-", ::getpid())).string();
}

cn::Event Event(int64_t round, int i) {
  cn::Event e;
  e.Kind = std::string(cn::kApprovalRequested);
  e.ID = StrCat("req-", round, "-", i);
  e.Step = 1;
  e.ExpiresAt = Time::Now().Add(Duration::Minutes(30));
  e.Content = {"title", "body", "db.internal", "root", "alice"};
  return e;
}

void BM_DeliverToFourWebhooks(benchmark::State& state) {
  const std::string dir = DatabaseDir();
  std::filesystem::create_directories(dir);
  {
    bench::ThreadPerConnServer peer([] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir + "/notify.db"), {});
    auto box = SecretBox::FromKey(Bytes(32, 7));
    if (!db || !box) std::abort();
    auto store = repo::NewNotifyStore(**db, std::make_shared<SecretBox>(*box));
    if (!store) std::abort();
    std::vector<cn::Channel> channels;
    for (int c = 0; c < kChannels; ++c) {
      cn::Channel ch;
      ch.ID = StrCat("nc_bench-", c);
      ch.Kind = "webhook";
      ch.Name = ch.ID;
      ch.Enabled = true;
      ch.Config = {{"url", StrCat("http://127.0.0.1:", peer.port(), "/hook/", c, "?token=abc")}};
      ch.Health = "unknown";
      ch.CreatedAt = Time::FromUnix(1767225600 + c);
      ch.UpdatedAt = ch.CreatedAt;
      if (!(*store)->SaveNotifyChannel(ch)) std::abort();
      channels.push_back(ch);
    }
    // Info level: the per-delivery records are debug and cost their level check only.
    auto dispatcher = Dispatcher::New(**store, {.gateway_key_id = "bench-key", .gateway_url = "https://gw.example.org",
                                                .allow_private_targets = true},
                                      logging::Logger(logging::Level::kInfo, logging::Format::kJSON, logging::StderrSink()));
    httpclient::Options o;
    o.timeout = kDefaultDeliveryTimeout;
    o.connect_timeout = kDefaultDeliveryTimeout;
    o.max_body_bytes = kDetailBytes + kDiscardBytes;
    o.user_agent = std::string(kUserAgent);
    auto client = httpclient::Client::New(o);
    if (!client) std::abort();

    std::atomic<bool> sampling{true};
    std::atomic<int> peak_threads{0};
    std::thread sampler([&] {
      while (sampling) {
        const int n = ProcessThreads();
        if (n > peak_threads) peak_threads = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    Steady::duration plain{};
    Steady::duration dispatched{};
    int64_t round = 0;
    for (auto _ : state) {
      // The same events both ways, their bodies rendered before the clock
      // starts for the hand-made side.
      std::vector<std::string> bodies;
      std::vector<cn::Event> events;
      for (int i = 0; i < kBatch; ++i) {
        events.push_back(Event(round, i));
        cn::Event bare = events.back();
        bare.Content = {};
        bodies.push_back(*dispatcher->Render("webhook", Time::Now(), bare));
      }
      auto by_hand = [&] {
        const auto t0 = Steady::now();
        std::atomic<int> next{0};
        std::vector<std::jthread> workers;
        for (size_t w = 0; w < kDeliveryThreads; ++w) {
          workers.emplace_back([&] {
            for (int k = next++; k < kBatch * kChannels; k = next++) {
              const cn::Channel& ch = channels[static_cast<size_t>(k % kChannels)];
              httpclient::Request req;
              req.method = "POST";
              req.url = ch.Config.at("url");
              req.headers = {{"Content-Type", "application/json"}};
              req.body = bodies[static_cast<size_t>(k / kChannels)];
              req.timeout = kDefaultDeliveryTimeout;
              req.over_limit = httpclient::OverLimit::kTruncate;
              auto resp = (*client)->Do(req);
              const bool ok = resp && resp->status == 200;
              if (!(*store)->RecordNotifyAttempt(ch.ID, StrCat("plain-", events[static_cast<size_t>(k / kChannels)].ID),
                                                 ok, false, ok ? "" : "failed", Time::Now())) {
                std::abort();
              }
            }
          });
        }
        workers.clear();
        plain += Steady::now() - t0;
      };
      auto through_dispatcher = [&] {
        const auto t0 = Steady::now();
        for (const auto& e : events) dispatcher->Notify(e);
        dispatcher->Wait();
        dispatched += Steady::now() - t0;
      };
      // Alternate which goes first, so neither always meets a warmer cache.
      if (round % 2 == 0) {
        by_hand();
        through_dispatcher();
      } else {
        through_dispatcher();
        by_hand();
      }
      ++round;
    }
    sampling = false;
    sampler.join();

    // Every delivery arrived and was recorded, both ways.
    auto rows = (*db)->QueryRow("SELECT COUNT(*), SUM(ok) FROM notify_attempts");
    int64_t attempts = 0, delivered = 0;
    if (!rows || !*rows || !(**rows).Scan(attempts, delivered) || attempts != delivered ||
        attempts != 2 * round * kBatch * kChannels) {
      state.SkipWithError("not every delivery was recorded as delivered");
    }
    const double events = static_cast<double>(round * kBatch);
    const double plain_rate = events / std::chrono::duration<double>(plain).count();
    const double dispatcher_rate = events / std::chrono::duration<double>(dispatched).count();
    state.counters["plain_events_per_s"] = plain_rate;
    state.counters["dispatcher_events_per_s"] = dispatcher_rate;
    state.counters["ratio"] = dispatcher_rate / plain_rate;
    state.counters["delivery_threads"] = static_cast<double>(dispatcher->delivery_threads());
    state.counters["peak_process_threads"] = peak_threads.load();
    state.SetItemsProcessed(static_cast<int64_t>(events));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeliverToFourWebhooks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kovrin::adapter::notify
