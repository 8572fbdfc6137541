// The least HTTP/1.1 server there can be, as a peer or a reference for the
// benchmarks: on 127.0.0.1, a thread per connection reads each request
// whole (head, then Content-Length bytes) and writes the answer `answer()`
// gives, keeping the connection for the next one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kovrin::bench {

class ThreadPerConnServer {
 public:
  // `answer` is called on the connection threads, once per request, and
  // gives the whole answer as written (status line, head and body).
  explicit ThreadPerConnServer(std::function<std::string()> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ThreadPerConnServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  ThreadPerConnServer(const ThreadPerConnServer&) = delete;
  ThreadPerConnServer& operator=(const ThreadPerConnServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) const {
    std::string buf;
    char chunk[16384];
    for (;;) {
      size_t head = buf.find("\r\n\r\n");
      while (head == std::string::npos) {
        const ssize_t n = ::read(c, chunk, sizeof(chunk));
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        head = buf.find("\r\n\r\n");
      }
      size_t length = 0;
      const std::string lower = base::ToLowerASCII(std::string_view(buf).substr(0, head));
      if (const size_t at = lower.find("content-length:"); at != std::string::npos) {
        length = static_cast<size_t>(std::strtoull(lower.c_str() + at + 15, nullptr, 10));
      }
      while (buf.size() < head + 4 + length) {
        const ssize_t n = ::read(c, chunk, sizeof(chunk));
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, head + 4 + length);
      const std::string out = answer_();
      for (size_t off = 0; off < out.size();) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  const std::function<std::string()> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace kovrin::bench
