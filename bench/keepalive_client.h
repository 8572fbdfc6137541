// The load client of the HTTP benchmarks: keep-alive connections on
// loopback, each request sent whole and its answer read whole (head, then
// Content-Length bytes) before the next, and a helper that runs one client
// per thread.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kovrin::bench {

// A connection to 127.0.0.1:`port` with TCP_NODELAY, or -1.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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

// Sends the requests one after the other on one keep-alive connection and
// reads each answer whole; the number answered with `status`.
template <class Range>
int DriveKeepAlive(uint16_t port, const Range& reqs, std::string_view status) {
  const int fd = ConnectLoopback(port);
  KOVRIN_CHECK(fd >= 0);
  int ok = 0;
  std::string buf;
  for (const auto& r : reqs) {
    KOVRIN_CHECK(SendAll(fd, WireText(r)));
    const size_t len = ReadAnswer(fd, buf);
    KOVRIN_CHECK(len > 0);
    if (HasStatus(buf, status)) ++ok;
    buf.erase(0, len);
  }
  ::close(fd);
  return ok;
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

}  // namespace kovrin::bench
