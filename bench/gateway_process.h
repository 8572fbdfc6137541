// A real kovrin-gateway process for the benchmarks: its own directory, key
// and TOML file, a reserved loopback port, standard output and error in a
// file of its directory. The child is killed when the benchmark's thread
// that started it ends, however it ends, so an aborted run leaves no
// gateway behind; Stop ends it with SIGTERM, then SIGKILL after 10 s.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "keepalive_client.h"
#include "support/reserved_port.h"

namespace kovrin::bench {

class GatewayProcess {
 public:
  // `db_flags`: {"-sqlite", path} or {"-db", conninfo}; `extra_toml` is
  // appended to the file (sections such as [redis]).
  GatewayProcess(std::string binary, std::filesystem::path dir, std::vector<std::string> db_flags,
                 std::string extra_toml)
      : binary_(std::move(binary)),
        dir_(std::move(dir)),
        db_flags_(std::move(db_flags)),
        extra_toml_(std::move(extra_toml)) {}
  ~GatewayProcess() { Stop(); }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  uint16_t port() const { return port_.port(); }
  const std::filesystem::path& log_path() const { return log_; }

  // Starts the process and waits (at most 60 s) until it answers
  // GET /v1/health.
  Status Start() {
    if (port() == 0) return Error("no reserved port left");
    std::filesystem::create_directories(dir_);
    const std::string cfg = (dir_ / "gateway.toml").string();
    {
      std::ofstream f(cfg);
      f << "[gateway_key]\nkey_path = '" << (dir_ / "key.pem").string() << "'\ntpm_disabled = true\n"
        << "[update_check]\nenabled = false\n"
        << extra_toml_;
      if (!f) return Error(StrCat("cannot write ", cfg));
    }
    log_ = dir_ / "gateway.log";
    std::vector<std::string> args = {binary_, "-config", cfg, "-listen", StrCat("127.0.0.1:", port())};
    args.insert(args.end(), db_flags_.begin(), db_flags_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return Error(StrCat("cannot open ", log_.string()));
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until the exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0) return Error("fork failed");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Error(StrCat("kovrin-gateway exited at start (status ", status, "); its log:\n", LogTail()));
      }
      if (Healthy()) return Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error(StrCat("kovrin-gateway did not answer within 60 s; its log:\n", LogTail()));
  }

  // SIGTERM, then SIGKILL after 10 s; the exit status (-1: not running or
  // killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // The last 4 KiB of the process's output.
  std::string LogTail() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    return all.size() > 4096 ? all.substr(all.size() - 4096) : all;
  }

 private:
  bool Healthy() const {
    const int fd = ConnectLoopback(port(), 5);
    if (fd < 0) return false;
    std::string buf;
    const bool ok = SendAll(fd, "GET /v1/health HTTP/1.1\r\nHost: bench\r\n\r\n") && ReadAnswer(fd, buf) > 0 &&
                    HasStatus(buf, "200");
    ::close(fd);
    return ok;
  }

  std::string binary_;
  std::filesystem::path dir_;
  std::vector<std::string> db_flags_;
  std::string extra_toml_;
  testing::ReservedPort port_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace kovrin::bench
