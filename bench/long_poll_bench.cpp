// 10,000 long polls parked at once on one HTTP server (the change-poll test
// route on an in-memory change tracker), beside 10,000 plain 200 answers on
// the same connections in the same run.
//
// The clients live in a child process forked before the server starts (one
// process could not hold both ends of 10,000 connections within the usual
// descriptor limit); it has no threads and drives every connection from one
// epoll loop. Counters, all of the server process:
//   threads        most threads seen while the polls arrive and are parked
//   threads_plain  most threads seen after a plain round (its burst of
//                  10,000 requests at once may grow the worker pool)
//   rss_growth_MiB resident memory while parked, less the figure before the
//                  first connection
//   rss_idle_conns_MiB  the part of it that the 10,000 idle connections
//                  cost before the first poll
//   wake_all_ms    from the one Incr to the last answer read (median of the
//                  rounds); the settle window is 0, so this is the fan-out
//                  itself, not the 50 ms the product waits to take a burst in
//   plain_all_ms   from the first plain request sent to the last answer read
// The benchmark fails when the threads reach 100 or the growth exceeds
// 64 MiB (LONG_POLL_BENCH_NO_LIMITS=1 in the environment only reports).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "support/change_poll_route.h"

namespace {

using namespace kovrin;  // NOLINT: a benchmark
namespace httpapi = kovrin::adapter::httpapi;
using base::StrCat;

constexpr int kPolls = 10000;
constexpr int kRounds = 3;

int64_t MonoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A figure of /proc/self/status ("Threads", "VmRSS" in kB).
int64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = StrCat(name, ":");
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Line-wise messages between the two processes.
bool WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// The client side: `kPolls` keep-alive connections, one request each per
// round, every answer read in one epoll loop.
class Clients {
 public:
  bool Connect(uint16_t port) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    conns_.resize(kPolls);
    for (int i = 0; i < kPolls; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
      conns_[i].fd = fd;
    }
    return true;
  }

  // Sends `target` on every connection (as device "dev-<i>").
  bool SendAll(const std::string& target) {
    for (int i = 0; i < kPolls; ++i) {
      const std::string req =
          StrCat("GET ", target, " HTTP/1.1\r\nHost: bench\r\nX-Device-Key-ID: dev-", i, "\r\n\r\n");
      if (::send(conns_[i].fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        return false;
      }
      conns_[i].buf.clear();
      conns_[i].done = false;
    }
    return true;
  }

  // Reads until every connection has one whole answer; the number with
  // status 200 (-1 on a connection that ended or after 60 s).
  int ReadAll() {
    int finished = 0, ok = 0;
    std::vector<epoll_event> evs(1024);
    const int64_t give_up = MonoNanos() + int64_t{60} * 1000000000;
    char chunk[4096];
    while (finished < kPolls) {
      if (MonoNanos() > give_up) return -1;
      int n = epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), 1000);
      if (n < 0 && errno == EINTR) continue;
      for (int k = 0; k < n; ++k) {
        Conn& c = conns_[evs[k].data.u32];
        for (;;) {
          ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
          if (got > 0) {
            c.buf.append(chunk, static_cast<size_t>(got));
            continue;
          }
          if (got == 0) return -1;
          break;  // EAGAIN
        }
        if (c.done) continue;
        const size_t head_end = c.buf.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        size_t length = 0;
        if (size_t at = c.buf.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::strtoul(c.buf.c_str() + at + 16, nullptr, 10);
        }
        if (c.buf.size() < head_end + 4 + length) continue;
        c.done = true;
        ++finished;
        if (c.buf.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
      }
    }
    return ok;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    bool done = false;
  };
  int epfd_ = -1;
  std::vector<Conn> conns_;
};

// The child: "port P", then rounds of "plain" or "poll SINCE", then "quit".
// Answers "connected", "sent" (poll rounds) and "done OK START END".
[[noreturn]] void ClientMain(int cmd, int report) {
  Clients clients;
  const std::string port = ReadLine(cmd);
  if (port.rfind("port ", 0) != 0 || !clients.Connect(static_cast<uint16_t>(std::stoi(port.substr(5))))) {
    WriteLine(report, "failed connect");
    _exit(1);
  }
  WriteLine(report, "connected");
  for (;;) {
    const std::string line = ReadLine(cmd);
    if (line.empty() || line == "quit") _exit(0);
    const bool poll = line.rfind("poll ", 0) == 0;
    const int64_t start = MonoNanos();
    if (!clients.SendAll(poll ? StrCat("/changes?since=", line.substr(5)) : std::string("/plain"))) {
      WriteLine(report, "failed send");
      _exit(1);
    }
    if (poll) WriteLine(report, "sent");
    const int ok = clients.ReadAll();
    WriteLine(report, StrCat("done ", ok, " ", start, " ", MonoNanos()));
  }
}

struct Done {
  int ok = -1;
  int64_t start = 0, end = 0;
};

Done ParseDone(const std::string& line) {
  Done d;
  if (std::sscanf(line.c_str(), "done %d %ld %ld", &d.ok, &d.start, &d.end) != 3) d.ok = -1;
  return d;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ParkedLongPolls(benchmark::State& state) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kPolls + 1000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kPolls + 1000);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kPolls + 1000) {
    state.SkipWithError("RLIMIT_NOFILE below 11000 (ulimit -n)");
    return;
  }
  // Forked before the server's threads exist.
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) ClientMain(to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const int cmd = to_child[1], report = from_child[0];

  const logging::Logger quiet(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
  auto tracker = adapter::cluster::NewTracker(nullptr);
  tracker->SetSettleWindow(base::Duration());
  httpapi::Router router;
  (void)router.Handle("GET /changes", kovrin::testing::ChangePollRoute(*tracker, base::Duration::Seconds(50)));
  (void)router.Handle("GET /plain", [](httpapi::Request&) { return httpapi::Response::Text(200, "ok"); });
  httpapi::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.logger = quiet;
  auto server = std::make_unique<httpapi::Server>(so, router.AsHandler());
  if (!server->Start().ok()) {
    state.SkipWithError("server start");
    return;
  }
  const int64_t rss_before_kb = StatusField("VmRSS");
  const size_t heap_before = mallinfo2().uordblks;
  size_t heap_parked = 0;
  const int64_t threads_before = StatusField("Threads");
  int64_t threads = threads_before, plain_threads = 0, rss_parked_kb = 0;
  std::vector<double> wake_ms, plain_ms;
  std::string failure;

  WriteLine(cmd, StrCat("port ", server->Port()));
  if (ReadLine(report) != "connected") failure = "client connect";
  // Connected on the client's side; give the server a moment to take them
  // all in before the figure of idle connections is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t rss_connected_kb = StatusField("VmRSS");
  for (auto _ : state) {
    // The polls first: the plain rounds' bursts may grow the worker pool,
    // and its idle threads would be counted against the parked polls.
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, StrCat("poll rule:", tracker->Current().Revisions.at("rule")));
      if (ReadLine(report) != "sent") {
        failure = "poll send";
        break;
      }
      const int64_t park_deadline = MonoNanos() + int64_t{60} * 1000000000;
      while (tracker->WaiterCount() < kPolls && MonoNanos() < park_deadline) {
        threads = std::max(threads, StatusField("Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (tracker->WaiterCount() != kPolls) {
        failure = StrCat("parked ", tracker->WaiterCount(), " of ", kPolls);
        break;
      }
      threads = std::max(threads, StatusField("Threads"));
      rss_parked_kb = std::max(rss_parked_kb, StatusField("VmRSS"));
      heap_parked = std::max(heap_parked, mallinfo2().uordblks);
      const int64_t woke = MonoNanos();
      tracker->Incr("rule");
      Done polls = ParseDone(ReadLine(report));
      if (polls.ok != kPolls) {
        failure = StrCat("poll round: ", polls.ok, " answers of 200");
        break;
      }
      wake_ms.push_back(static_cast<double>(polls.end - woke) / 1e6);
    }
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, "plain");
      Done plain = ParseDone(ReadLine(report));
      if (plain.ok != kPolls) {
        failure = StrCat("plain round: ", plain.ok, " answers of 200");
        break;
      }
      plain_ms.push_back(static_cast<double>(plain.end - plain.start) / 1e6);
      plain_threads = std::max(plain_threads, StatusField("Threads"));
    }
    if (!wake_ms.empty()) state.SetIterationTime(Median(wake_ms) / 1e3);
  }
  WriteLine(cmd, "quit");
  int status = 0;
  waitpid(child, &status, 0);
  ::close(cmd);
  ::close(report);
  tracker->Close();
  (void)server->Shutdown(base::Duration::Seconds(5));

  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double growth_mib = static_cast<double>(rss_parked_kb - rss_before_kb) / 1024.0;
  state.counters["polls"] = kPolls;
  state.counters["threads_start"] = static_cast<double>(threads_before);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["threads_plain"] = static_cast<double>(plain_threads);
  state.counters["rss_growth_MiB"] = growth_mib;
  state.counters["heap_growth_MiB"] = static_cast<double>(heap_parked - heap_before) / (1024.0 * 1024.0);
  state.counters["rss_idle_conns_MiB"] = static_cast<double>(rss_connected_kb - rss_before_kb) / 1024.0;
  state.counters["wake_all_ms"] = Median(wake_ms);
  state.counters["plain_all_ms"] = Median(plain_ms);
  if (std::getenv("LONG_POLL_BENCH_NO_LIMITS") != nullptr) return;
  if (threads >= 100) state.SkipWithError(StrCat(threads, " threads (limit 100)").c_str());
  if (growth_mib > 64) state.SkipWithError(StrCat("resident memory grew by ", growth_mib, " MiB (limit 64)").c_str());
}
BENCHMARK(BM_ParkedLongPolls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
