// Registry lookups with 8 reader threads while one writer keeps changing
// records, beside the baseline of a plain std::unordered_map looked up under
// a std::shared_mutex with the same writer load. Readers look signers and
// devices up by key id (64 hex characters) and servers by id; the writer
// changes the last-seen time (signers, devices) or the name (servers) of one
// record after the other, at the same pace everywhere (kWritesPerSecond, far
// above what a gateway sees). items_per_second is the readers' lookups per
// second in total; writes_per_second what the writer managed meanwhile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin {
namespace {

constexpr int kRecords = 1000;
constexpr int kReaders = 8;
constexpr int kWritesPerSecond = 20000;

const std::vector<std::string>& Ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRecords; ++i) out.push_back(crypto::Sha256Hex(base::AsBytes(StrCat("key-", i))));
    return out;
  }();
  return ids;
}

core::signer::SignerRecord Signer(const std::string& id) {
  core::signer::SignerRecord s;
  s.SignerID = id;
  s.Name = "Approver's phone";
  s.PublicKey = Bytes(32, 0x5a);
  s.KeyType = "ed25519";
  s.Platform = "ios";
  s.Model = "iPhone15,2";
  s.OSVersion = "17.2";
  s.Role = "admin";
  s.Approved = true;
  s.IdentityCert = Bytes(600, 0x30);
  s.PushToken = std::string(64, 'f');
  s.PushPubKey = Bytes(65, 0x04);
  return s;
}

core::device::EnrolledDevice Device(const std::string& id) {
  core::device::EnrolledDevice d;
  d.DeviceID = id;
  d.Name = "build box";
  d.Hostname = "build01.corp.example";
  d.OSType = "linux";
  d.PublicKey = Bytes(65, 0x04);
  d.KeyType = "p256";
  d.Approved = true;
  d.ClientName = "zor-cli";
  d.ClientVersion = "1.4.2";
  return d;
}

core::server::Server Server(const std::string& id, int i) {
  core::server::Server s;
  s.ID = id;
  s.Name = "db";
  s.Hostname = StrCat("db", i, ".prod.example");
  s.Port = 22;
  s.Ports = {22};
  s.GroupID = "g1";
  s.Principals = {"root", "deploy"};
  s.Tags = {"prod"};
  return s;
}

// Runs `write(i)` for i = 0, 1, ... on its own thread, kWritesPerSecond
// times a second (catching up after a late wake-up), until stopped.
class Writer {
 public:
  template <class F>
  explicit Writer(F write)
      : thread_([this, write](std::stop_token stop) {
          const auto interval = std::chrono::nanoseconds(1000000000 / kWritesPerSecond);
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !stop.stop_requested(); ++i) {
            write(i);
            writes_.fetch_add(1, std::memory_order_relaxed);
            next += interval;
            if (next > std::chrono::steady_clock::now()) std::this_thread::sleep_until(next);
          }
        }) {}
  int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return writes_.load();
  }

 private:
  std::atomic<int64_t> writes_{0};
  std::jthread thread_;
};

// The shared fixture of one benchmark run: built by thread 0 before the
// threads' first iteration (the loop start is a barrier), torn down by it
// after their last.
template <class Target>
struct Run {
  static inline std::unique_ptr<Target> target;
  static inline std::unique_ptr<Writer> writer;
  static inline Time start;
};

template <class Target, class Lookup>
void ReadLoop(benchmark::State& state, Lookup lookup) {
  const auto& ids = Ids();
  uint32_t x = 2463534242u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    lookup(*Run<Target>::target, ids[x % kRecords]);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Target>
void Finish(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  const double seconds = Time::Now().Sub(Run<Target>::start).SecondsF();
  const int64_t writes = Run<Target>::writer->Stop();
  state.counters["writes_per_second"] = benchmark::Counter(static_cast<double>(writes) / seconds);
  Run<Target>::writer.reset();
  Run<Target>::target.reset();
}

// ---- baseline

struct PlainMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, core::signer::SignerRecord> records;
};

void BaselineSharedMutexMap(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto map = std::make_unique<PlainMap>();
    for (const auto& id : Ids()) map->records.emplace(id, Signer(id));
    PlainMap* m = map.get();
    Run<PlainMap>::target = std::move(map);
    Run<PlainMap>::writer = std::make_unique<Writer>([m](int i) {
      std::unique_lock lock(m->mu);
      m->records.find(Ids()[i % kRecords])->second.LastSeen = Time::FromUnix(i);
    });
    Run<PlainMap>::start = Time::Now();
  }
  ReadLoop<PlainMap>(state, [](PlainMap& m, const std::string& id) {
    std::shared_lock lock(m.mu);
    auto it = m.records.find(id);
    benchmark::DoNotOptimize(it->second.Approved);
  });
  Finish<PlainMap>(state);
}

// ---- registries

void SignerGetByKeyID(benchmark::State& state) {
  using Reg = adapter::repo::SignerRegistry;
  if (state.thread_index() == 0) {
    auto reg = std::make_unique<Reg>();
    for (const auto& id : Ids()) reg->Replace(Signer(id));
    Reg* r = reg.get();
    Run<Reg>::target = std::move(reg);
    Run<Reg>::writer = std::make_unique<Writer>([r](int i) { r->UpdateLastSeen(Ids()[i % kRecords]); });
    Run<Reg>::start = Time::Now();
  }
  ReadLoop<Reg>(state, [](Reg& r, const std::string& id) {
    auto s = r.Get(id);
    benchmark::DoNotOptimize(s->Approved);
  });
  Finish<Reg>(state);
}

void DeviceGetByKeyID(benchmark::State& state) {
  using Reg = adapter::repo::EnrolledDeviceRegistry;
  if (state.thread_index() == 0) {
    auto reg = std::make_unique<Reg>();
    for (const auto& id : Ids()) reg->Replace(Device(id));
    Reg* r = reg.get();
    Run<Reg>::target = std::move(reg);
    Run<Reg>::writer = std::make_unique<Writer>(
        [r](int i) { r->NoteSeen(Ids()[i % kRecords], "zor-cli", "1.4.2", Time::FromUnix(i)); });
    Run<Reg>::start = Time::Now();
  }
  ReadLoop<Reg>(state, [](Reg& r, const std::string& id) {
    auto d = r.Get(id);
    benchmark::DoNotOptimize(d->Approved);
  });
  Finish<Reg>(state);
}

void ServerGetByID(benchmark::State& state) {
  using Reg = adapter::repo::ServerRegistry;
  if (state.thread_index() == 0) {
    auto reg = std::make_unique<Reg>();
    reg->AddGroup({"g1", "group", Time::FromUnix(1), ""});
    for (int i = 0; i < kRecords; ++i) KOVRIN_CHECK(reg->AddServer(Server(Ids()[i], i)).ok());
    Reg* r = reg.get();
    Run<Reg>::target = std::move(reg);
    Run<Reg>::writer = std::make_unique<Writer>([r](int i) {
      const int n = i % kRecords;
      core::server::ServerEdit e;
      e.Name = StrCat("db ", i);
      e.Hostname = StrCat("db", n, ".prod.example");
      e.Port = 22;
      e.Ports = {22};
      e.Tags = {"prod"};
      KOVRIN_CHECK(r->UpdateServer(Ids()[n], e).ok());
    });
    Run<Reg>::start = Time::Now();
  }
  ReadLoop<Reg>(state, [](Reg& r, const std::string& id) {
    auto s = r.GetServer(id);
    benchmark::DoNotOptimize(s->Port);
  });
  Finish<Reg>(state);
}

BENCHMARK(BaselineSharedMutexMap)->Threads(kReaders)->UseRealTime()->MinTime(1.0);
BENCHMARK(SignerGetByKeyID)->Threads(kReaders)->UseRealTime()->MinTime(1.0);
BENCHMARK(DeviceGetByKeyID)->Threads(kReaders)->UseRealTime()->MinTime(1.0);
BENCHMARK(ServerGetByID)->Threads(kReaders)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace kovrin
