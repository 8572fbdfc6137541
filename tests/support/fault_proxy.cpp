/*
 * Relays bytes between clients and a server on the same host from a single thread that polls the
 * listening socket, both sockets of each connection and a wake pipe. Pause, Resume and the
 * destructor set a flag under the mutex and then write to the pipe, so the thread leaves poll and
 * rereads the flags. While paused, the connections are left out of the poll set, so their bytes
 * wait in the kernel's socket buffers.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kovrin::testing {
namespace {

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what `from` has to `to`; false when either end is done.
bool Move(int from, int to) {
  char buf[16384];
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(uint16_t target_port) : target_port_(target_port) {
  // Non-blocking, so that the drain loop in Run ends once the pipe is empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left 0 for bind, so the kernel picks one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  // Set only after every call succeeded, since ok() tests it, and before the thread that polls it
  // starts.
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  // The pairs belong to the thread, so they are closed only after it has ended.
  if (thread_.joinable()) thread_.join();
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void FaultProxy::Wake() {
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
}

void FaultProxy::Pause() {
  {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  Wake();
}

void FaultProxy::Resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  Wake();
}

void FaultProxy::Run() {
  for (;;) {
    bool paused;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      paused = paused_;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    if (!paused) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      // These poll results may predate a Pause, so no bytes are moved on them.
      continue;  // the state may have changed
    }
    // Pairs accepted below have no entry in fds. With 2 pairs polled, pair 1 is at fds[4] and
    // fds[5], and a new pair 2 must not be looked up.
    const size_t polled = paused ? 0 : pairs_.size();
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int s = ConnectTo(target_port_);
        if (s < 0) {
          ::close(c);
        } else {
          pairs_.push_back({c, s});
        }
      }
    }
    if (paused) continue;
    std::vector<Pair> alive;
    for (size_t i = polled; i < pairs_.size(); ++i) alive.push_back(pairs_[i]);  // accepted just now
    for (size_t i = 0; i < polled; ++i) {
      const pollfd& pc = fds[2 + 2 * i];
      const pollfd& ps = fds[3 + 2 * i];
      bool ok = true;
      if (pc.revents != 0) ok = Move(pairs_[i].client, pairs_[i].server);
      if (ok && ps.revents != 0) ok = Move(pairs_[i].server, pairs_[i].client);
      if (ok) {
        alive.push_back(pairs_[i]);
      } else {
        ::close(pairs_[i].client);
        ::close(pairs_[i].server);
      }
    }
    pairs_ = std::move(alive);
  }
}

}  // namespace kovrin::testing
