// The client side of the long-poll benchmarks: a child process, forked before
// the server's threads exist, that holds n keep-alive connections (one
// process could not hold both ends of 10,000 within the usual descriptor
// limit) and drives them from one epoll loop, one request on each per round;
// and the figures of the server process the benchmarks read.
#pragma once

#include <fcntl.h>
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kovrin::bench {

using base::StrCat;

inline int64_t MonoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A figure of /proc/self/status ("Threads", "VmRSS" in kB).
inline int64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = StrCat(name, ":");
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Line-wise messages between the two processes.
inline bool WriteLine(int fd, const std::string& line) {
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

inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// The client side: `n` keep-alive connections, one request each per round,
// every answer read in one epoll loop.
class Clients {
 public:
  explicit Clients(int n) : n_(n) {}

  bool Connect(uint16_t port) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    conns_.resize(n_);
    for (int i = 0; i < n_; ++i) {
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
    for (int i = 0; i < n_; ++i) {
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
    while (finished < n_) {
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
  int n_;
  int epfd_ = -1;
  std::vector<Conn> conns_;
};

// The child: "port P", then rounds of "plain TARGET" or "poll TARGET", then
// "quit". Answers "connected", "sent" (poll rounds) and "done OK START END".
[[noreturn]] inline void ClientMain(int n, int cmd, int report) {
  Clients clients(n);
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
    if (!clients.SendAll(line.substr(line.find(' ') + 1))) {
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

inline Done ParseDone(const std::string& line) {
  Done d;
  if (std::sscanf(line.c_str(), "done %d %ld %ld", &d.ok, &d.start, &d.end) != 3) d.ok = -1;
  return d;
}


// Raises the descriptor limit to `n` + 1000 where the hard limit allows; the
// error text when it stays below.
inline std::string RaiseFileLimit(int n) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = static_cast<rlim_t>(n) + 1000;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < want) return StrCat("RLIMIT_NOFILE below ", want, " (ulimit -n)");
  return "";
}

// The client child with `n` connections, forked now (call it before the
// server's threads exist), and the parent's ends of its two pipes.
struct ClientProcess {
  pid_t pid = -1;
  int cmd = -1;  // commands to the child
  int report = -1;  // its answers

  // Tells the child to quit and waits for it.
  void Quit() {
    WriteLine(cmd, "quit");
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(cmd);
    ::close(report);
  }
};

inline bool ForkClients(int n, ClientProcess& out) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
  out.pid = fork();
  if (out.pid == 0) ClientMain(n, to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  out.cmd = to_child[1];
  out.report = from_child[0];
  return out.pid > 0;
}

}  // namespace kovrin::bench
