// The load client of the HTTP benchmarks: keep-alive connections on
// loopback, each request sent whole and its answer read whole (head, then
// Content-Length bytes), one at a time or pipelined; a helper that runs one
// client per thread, and a crew of threads for figures taken in turns.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kovrin::bench {

// A connection to 127.0.0.1:`port` with TCP_NODELAY, or -1. With
// `timeout_s`, a send or receive that waits longer fails.
inline int ConnectLoopback(uint16_t port, int timeout_s = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (timeout_s > 0) {
    const timeval tv{.tv_sec = timeout_s, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buf` holds one whole answer; its length (0 when the
// connection ended first). What follows it stays in `buf`.
inline size_t ReadAnswer(int fd, std::string& buf) {
  char chunk[16384];
  size_t head_end = std::string::npos, need = 0;
  while (true) {
    if (head_end == std::string::npos && (head_end = buf.find("\r\n\r\n")) != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ");
      need = head_end + 4 +
             (cl != std::string::npos && cl < head_end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0);
    }
    if (head_end != std::string::npos && buf.size() >= need) return need;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Whether the answer at the start of `buf` has `status` ("200", ...).
inline bool HasStatus(const std::string& buf, std::string_view status) {
  return buf.compare(0, 9, "HTTP/1.1 ") == 0 && buf.compare(9, status.size(), status) == 0;
}

// The wire text of a request: the text itself, or a prepared request's
// `wire` member.
inline const std::string& WireText(const std::string& s) { return s; }
template <class T>
const std::string& WireText(const T& r) {
  return r.wire;
}

// One keep-alive connection that sends requests and reads each answer whole,
// with up to `depth` requests sent ahead of the answers (HTTP/1.1
// pipelining; 1: each request after the answer before). With `timeout_s`,
// an answer that takes longer ends the run (Drive) or fails (Call).
class KeepAliveConn {
 public:
  explicit KeepAliveConn(uint16_t port, int timeout_s = 0) : fd_(ConnectLoopback(port, timeout_s)) {
    KOVRIN_CHECK(fd_ >= 0);
  }
  ~KeepAliveConn() { ::close(fd_); }
  KeepAliveConn(const KeepAliveConn&) = delete;
  KeepAliveConn& operator=(const KeepAliveConn&) = delete;

  // Sends the requests and reads their answers; the number answered with
  // `status`. Every answer has been read when it returns.
  template <class Range>
  int Drive(const Range& reqs, std::string_view status, size_t depth = 1) {
    int ok = 0;
    auto next = std::begin(reqs);
    const auto end = std::end(reqs);
    size_t ahead = 0;
    while (next != end || ahead > 0) {
      for (; next != end && ahead < depth; ++next, ++ahead) KOVRIN_CHECK(SendAll(fd_, WireText(*next)));
      const size_t len = ReadAnswer(fd_, buf_);
      KOVRIN_CHECK(len > 0);
      if (HasStatus(buf_, status)) ++ok;
      buf_.erase(0, len);
      --ahead;
    }
    return ok;
  }

  // Sends one request and reads its answer; the whole answer (head and
  // body), "" when the connection ended or the answer took too long.
  std::string Call(std::string_view req) {
    if (!SendAll(fd_, req)) return "";
    const size_t len = ReadAnswer(fd_, buf_);
    if (len == 0) return "";
    std::string answer = buf_.substr(0, len);
    buf_.erase(0, len);
    return answer;
  }

 private:
  const int fd_;
  std::string buf_;
};

// Sends the requests on a new keep-alive connection (see KeepAliveConn);
// the number answered with `status`.
template <class Range>
int DriveKeepAlive(uint16_t port, const Range& reqs, std::string_view status, size_t depth = 1) {
  KeepAliveConn c(port);
  return c.Drive(reqs, status, depth);
}

// Runs f(0) .. f(n-1) on n threads at once; the seconds until all ended.
template <class F>
double OnThreads(int n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&f, t] { f(t); });
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `n` threads that run phases together, one after the other: each phase is
// f(0) .. f(n-1) at once, and Run gives the seconds from the first thread's
// start of it to the last one's end (the wake-ups around a phase left out).
// For figures taken in short turns, so that each side sees the machine as
// the other does.
class Crew {
 public:
  explicit Crew(int n) : start_(n + 1), end_(n + 1), began_(n), ended_(n) {
    for (int t = 0; t < n; ++t) threads_.emplace_back([this, t] { Loop(t); });
  }
  ~Crew() {
    phase_ = nullptr;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  double Run(const std::function<void(int)>& f) {
    phase_ = &f;
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    return std::chrono::duration<double>(*std::max_element(ended_.begin(), ended_.end()) -
                                         *std::min_element(began_.begin(), began_.end()))
        .count();
  }

 private:
  void Loop(int t) {
    for (;;) {
      start_.arrive_and_wait();
      if (phase_ == nullptr) return;
      began_[t] = std::chrono::steady_clock::now();
      (*phase_)(t);
      ended_[t] = std::chrono::steady_clock::now();
      end_.arrive_and_wait();
    }
  }

  std::barrier<> start_, end_;
  const std::function<void(int)>* phase_ = nullptr;  // set between phases; nullptr: end
  std::vector<std::chrono::steady_clock::time_point> began_, ended_;
  std::vector<std::thread> threads_;
};

}  // namespace kovrin::bench
