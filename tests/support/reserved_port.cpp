#include "support/reserved_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <random>
#include <string>
#include <thread>

namespace kovrin::testing {

namespace {

// Below Linux's default ephemeral range (32768-60999) and above the ports
// well-known services use.
constexpr int kFirst = 20000;
constexpr int kCount = 12000;

bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// The lock of `port`, or -1 when another holds it or the port is in use.
// The lock goes with the descriptor, also when the process dies.
int Lock(const std::filesystem::path& dir, int port) {
  const std::string lock = (dir / std::to_string(port)).string();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && Bindable(port)) return fd;
  ::close(fd);
  return -1;
}

// One directory per user: another user's would refuse our lock files.
std::filesystem::path LockDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec) / ("kovrin-test-ports-" + std::to_string(::getuid()));
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

ReservedPort::ReservedPort(int count) {
  if (count < 1 || count > 16) return;
  const auto dir = LockDir();
  std::random_device rd;
  const int starts = kCount - count + 1;
  const int start = static_cast<int>(rd() % static_cast<unsigned>(starts));
  for (int i = 0; i < 200; ++i) {
    const int first = kFirst + (start + i * 61) % starts;
    for (int k = 0; k < count; ++k) {
      const int fd = Lock(dir, first + k);
      if (fd < 0) break;
      lock_fds_.push_back(fd);
    }
    if (static_cast<int>(lock_fds_.size()) == count) {
      port_ = static_cast<uint16_t>(first);
      return;
    }
    for (int fd : lock_fds_) ::close(fd);
    lock_fds_.clear();
  }
}

ReservedPort::~ReservedPort() {
  for (int fd : lock_fds_) ::close(fd);
}

PortsInUse::PortsInUse(std::vector<uint16_t> ports, std::chrono::seconds bound) {
  // The ports themselves are reserved by whoever started the server (see
  // ReservedPort), so their use has lock files of its own. Taken in one
  // order, so that two processes never hold one each.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  const auto dir = LockDir();
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (uint16_t port : ports) {
    const std::string lock = (dir / ("use-" + std::to_string(port))).string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    lock_fds_.push_back(fd);
    // Polled rather than blocking, so that the wait has its bound.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  held_ = true;
}

PortsInUse::~PortsInUse() {
  for (int fd : lock_fds_) ::close(fd);
}

}  // namespace kovrin::testing
