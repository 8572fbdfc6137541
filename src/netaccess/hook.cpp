// Checking and running the hook program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "netaccess/netaccess.h"

namespace kovrin::netaccess {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only the nine permission bits are shown, so a sticky or set-id bit doesn't appear: 0100775
// becomes "0775". Four digits and the terminating NUL fit the buffer.
std::string Mode04o(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 0777));
  return buf;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Every directory from `dir` (a resolved path) up to "/": owned by root or
// this process's user, and not writable by group or others unless sticky (in
// a sticky directory only an entry's owner may rename or remove it).
Status CheckDirectories(const std::string& hook, std::filesystem::path dir) {
  // For "/srv/bin" this looks at "/srv/bin", "/srv" and "/", and the first failure ends the walk.
  // A root-owned directory of mode 1777 passes because of its sticky bit; the same one with 0777
  // doesn't.
  while (true) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("hook not usable: stat ", dir.string(), ": ", base::ErrnoText(errno)));
    }
    if (!TrustedOwner(st.st_uid)) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("hook ", hook, ": directory ", dir.string(), " is owned by uid ", st.st_uid,
                              ", not by root or this gateway's user"));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Error::Of(base::ErrorKind::kInvalid,
                       StrCat("hook ", hook, ": directory ", dir.string(), " is writable by group or others (mode ",
                              Mode04o(st.st_mode), ")"));
    }
    // The root has no relative part, which is what ends the loop. It must be tested after the
    // checks, so that "/" itself is checked too.
    if (!dir.has_relative_path()) return Ok();
    dir = dir.parent_path();
  }
}

std::optional<std::filesystem::path> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here once it is
  // copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::filesystem::path out(real);
  std::free(real);
  return out;
}

// Keeps what the hook printed as the caller gets it: surrounding white space
// trimmed and at most kMaxOutput bytes, without holding more than that.
class OutputBuffer {
 public:
  // May be called with pieces of any size, since the state carries over between calls. Bytes past
  // the limit are dropped, and only a non-blank one among them counts as a cut: output that fills
  // the limit and then ends in line feeds isn't marked as truncated.
  void Append(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      if (kept_.empty() && space) continue;  // leading white space
      if (kept_.size() < kMaxOutput) {
        kept_.push_back(c);
      } else if (!space) {
        more_ = true;
      }
    }
  }

  // Trailing white space can be trimmed only now, because Append can't know whether more text
  // follows it. When text was cut, the kept bytes stay untrimmed and the mark follows them.
  std::string Take() {
    if (more_) return StrCat(kept_, kTruncatedMark);
    return std::string(base::TrimSpace(kept_));
  }

 private:
  std::string kept_;
  bool more_ = false;  // text beyond the kept bytes, so the output is cut
};

// Owns one descriptor, or none when it holds -1. Copying is disabled because two owners would
// close the same number twice. Reset() leaves -1 behind, so calling it again does nothing.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() { Reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Turns a waitpid status into text such as "exit status 3" or "killed by signal SIGKILL".
// sigabbrev_np gives the name without "SIG" and null for a signal it has no name for, in which
// case the number is shown.
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return StrCat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return StrCat("killed by signal ", name != nullptr ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
  }
  return StrCat("wait status ", status);
}

// Blocks until the child ends, starting again when a signal interrupts the wait. A negative result
// leaves errno set for the caller's message.
pid_t WaitChild(pid_t pid, int& status) {
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

const Error& ErrNotConfigured() {
  static const Error e = Error::Sentinel("network access hook is not configured", base::ErrorKind::kUnavailable);
  return e;
}

const Error& ErrHookFailed() {
  static const Error e = Error::Sentinel("network access hook failed", base::ErrorKind::kUnavailable);
  return e;
}

// Zero and negative durations both count as unset. The result is a filled-in copy; the object
// itself stays unchanged.
Config Config::Defaults() const {
  Config c = *this;
  if (c.DefaultTTL <= base::Duration()) c.DefaultTTL = kDefaultTTL;
  if (c.MaxTTL <= base::Duration()) c.MaxTTL = kDefaultMaxTTL;
  if (c.Timeout <= base::Duration()) c.Timeout = kDefaultTimeout;
  return c;
}

// A request of zero or less means the default. With a MaxTTL of one hour, a request for 20 minutes
// is kept and one for two hours becomes one hour.
base::Duration Config::ClampTTL(base::Duration requested) const {
  const Config c = Defaults();
  if (requested <= base::Duration()) return c.DefaultTTL;
  return requested < c.MaxTTL ? requested : c.MaxTTL;
}

Status CheckHookPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("hook must be an absolute path, got ", base::Quote(path)));
  }
  struct stat st {};
  // stat follows symbolic links, so the type, mode and owner tested below are those of the program
  // itself, not of a link to it.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("hook not usable: stat ", path, ": ", base::ErrnoText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Error::Of(base::ErrorKind::kInvalid, StrCat("hook ", path, " is a directory"));
  if (!S_ISREG(st.st_mode)) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("hook ", path, " is not a regular file"));
  }
  // One execute bit of the three is enough to pass.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Error::Of(base::ErrorKind::kInvalid, StrCat("hook ", path, " is not executable"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("hook ", path, " is writable by group or others (mode ", Mode04o(st.st_mode), ")"));
  }
  if (!TrustedOwner(st.st_uid)) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("hook ", path, " is owned by uid ", st.st_uid, ", not by root or this gateway's user"));
  }
  // Where the path is linked and where the program really lies.
  const auto linked_dir = RealPath(std::filesystem::path(path).parent_path().string());
  const auto real = RealPath(path);
  if (!linked_dir || !real) {
    return Error::Of(base::ErrorKind::kInvalid,
                     StrCat("hook not usable: realpath ", path, ": ", base::ErrnoText(errno)));
  }
  if (auto s = CheckDirectories(path, *linked_dir); !s) return s;
  // When the path is a link, the program may lie in another directory, and whoever controls either
  // chain could swap what gets run. For /opt/hook linked to /srv/bin/hook, the first call covers
  // /opt and "/", this one /srv/bin, /srv and "/".
  if (real->parent_path() != *linked_dir) return CheckDirectories(path, real->parent_path());
  return Ok();
}

// Runs the program and waits for it, blocking the calling thread until it ends, the timeout passes
// or `cancel` is requested. Failures are reported in out.status, and what was printed up to then
// is returned with them. `path` is used as given, with no search through PATH, and the child sees
// only the variables in `env`.
RunOutput RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, base::Duration timeout, std::stop_token cancel) {
  RunOutput out;
  if (cancel.stop_requested()) {
    out.status = Error("canceled");
    return out;
  }
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.status = Error(StrCat("pipe: ", base::ErrnoText(errno)));
    return out;
  }
  FD read_end(pipe_fds[0]);
  FD write_end(pipe_fds[1]);

  // These arrays only borrow the strings' memory, so path, args and env must stay unchanged until
  // posix_spawn returns. Both need a null pointer at the end, hence the extra room reserved.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child gets /dev/null as input, the pipe as output and error, and no
  // other descriptor; a clean signal mask and default dispositions (the
  // gateway blocks its stop signals and ignores SIGPIPE); a process group of
  // its own, so the time-out reaches whatever it starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  // Actions run in the order they were added, so this has to follow the dup2 calls: it closes the
  // original write end, of which 1 and 2 are copies by then.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is why
  // kill(-pid) below reaches it and its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, the default signals and the group set above take effect only with their flags given
  // here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must go before reading starts. The pipe reports its end only when the last
  // write end is closed, so with this one open the loop would run to the timeout each time.
  write_end.Reset();
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    out.status = Error(StrCat("start ", path, ": ", base::ErrnoText(rc)));
    return out;
  }

  // Until the output ends and the child has exited, or the time is up. The
  // child's exit is watched through a pidfd only when it outlives its output
  // (rare: it closed its outputs and went on), which saves the common run two
  // system calls. A kernel without pidfd_open gets the same bound by polling:
  // the exit is looked for every kReapPollMs until the time is up.
  constexpr int kReapPollMs = 20;
  FD child;
  bool no_pidfd = false;
  // Wakes the poll below when another thread requests a stop. It is declared before on_cancel so
  // that it is destroyed after it: removing the callback waits for one still running, and only
  // then is the descriptor it writes to closed. The counter is never read back, as the loop leaves
  // once the stop is seen.
  FD wake;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (cancel.stop_possible()) {
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() >= 0) {
      on_cancel.emplace(cancel, std::function<void()>([fd = wake.get()] {
                          const uint64_t one = 1;
                          (void)!::write(fd, &one, sizeof(one));
                        }));
    }
  }
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = SteadyClock::now() + timeout.chrono();
  OutputBuffer buffer;
  bool output_open = true;
  bool reaped = false;
  int status = 0;
  bool timed_out = false;
  bool canceled = false;
  std::optional<Error> broken;  // polling failed: give up on the child
  char chunk[16384];
  while (true) {
    // The exit is looked for only after the output has ended. A descendant that keeps the pipe
    // open therefore holds the run up until the timeout, even if the child itself is gone.
    if (!output_open) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) {
        broken = Error(StrCat("wait: ", base::ErrnoText(errno)));
        break;
      }
      if (child.get() < 0 && !no_pidfd) {
        // (glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.)
        child.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        no_pidfd = child.get() < 0;
      }
    }
    if (cancel.stop_requested()) {
      canceled = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    // `left` is rounded down to whole milliseconds, so one is added to sleep past the deadline
    // instead of waking just short of it: with 5.7 ms to go, left is 5 and poll waits 6. The cap
    // is there because poll takes an int.
    long long wait_ms = std::min<long long>(left + 1, INT_MAX);
    if (output_open) {
      fds[n++] = {read_end.get(), POLLIN, 0};
    } else if (child.get() >= 0) {
      fds[n++] = {child.get(), POLLIN, 0};
    } else {
      wait_ms = std::min<long long>(wait_ms, kReapPollMs);
    }
    if (wake.get() >= 0) fds[n++] = {wake.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      broken = Error(StrCat("poll: ", base::ErrnoText(errno)));
      break;
    }
    // A timeout, an interrupted poll or a wake-up alone goes back to the top, where exit, stop and
    // deadline are checked. fds[0] is the pipe only while output_open holds. Any event on it leads
    // to a read, since a hang-up may come without POLLIN and the read then returns 0.
    if (ready <= 0 || !output_open || fds[0].revents == 0) continue;
    const ssize_t got = ::read(read_end.get(), chunk, sizeof(chunk));
    if (got > 0) {
      buffer.Append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      output_open = false;
      read_end.Reset();
    }
  }
  if (!reaped && (timed_out || canceled || broken)) {
    // The child is not reaped yet, so its process group cannot have been
    // handed to anyone else.
    ::kill(-pid, SIGKILL);
  }
  read_end.Reset();
  // A child not yet collected is waited for here, after the kill, so that no zombie stays behind.
  // The order of the branches decides which reason is reported: a timed-out child also has a
  // "killed by signal" status, but the timeout is what the caller gets.
  if (!reaped && WaitChild(pid, status) < 0) {
    out.status = Error(StrCat("wait: ", base::ErrnoText(errno)));
  } else if (broken) {
    out.status = *broken;
  } else if (timed_out) {
    out.status = Error(StrCat("timed out after ", timeout.String()));
  } else if (canceled) {
    out.status = Error("canceled");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.status = Error(WaitStatusText(status));
  }
  out.output = buffer.Take();
  return out;
}

// The blank test only tells "not configured" apart from a bad path; the path itself isn't trimmed,
// so one with a leading blank is refused as not absolute. The path is checked here and not again
// before each run.
Result<Granter> Granter::New(Config cfg) {
  cfg = cfg.Defaults();
  if (base::TrimSpace(cfg.Hook).empty()) return ErrNotConfigured();
  if (auto st = CheckHookPath(cfg.Hook); !st) return st.error();
  return Granter(std::move(cfg));
}

// The hook gets the fixed PATH entry and the configured names, not the gateway's whole
// environment. Values are looked up at each call. An unset variable is left out, while one set to
// empty is passed as "NAME=".
std::vector<std::string> Granter::HookEnv() const {
  std::vector<std::string> env;
  env.reserve(cfg_.Env.size() + 1);
  env.emplace_back(kHookPATH);
  for (const auto& name : cfg_.Env) {
    // A name with "=" or NUL can never be a variable the gateway has.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) continue;
    if (const char* value = std::getenv(name.c_str()); value != nullptr) env.push_back(StrCat(name, "=", value));
  }
  return env;
}

// Checks the grant before anything is started: if an id or the expiry is refused, the hook doesn't
// run and the outcome carries only the error. The grant id may be empty, the actor id may not.
port::HookOutcome Granter::Invoke(std::stop_token cancel, std::string_view op, const Grant& grant) const {
  port::HookOutcome outcome;
  if (auto st = CheckID("grant id", grant.ID, false); !st) {
    outcome.Result = st;
    return outcome;
  }
  if (auto st = CheckID("actor id", grant.ActorID, true); !st) {
    outcome.Result = st;
    return outcome;
  }
  const int64_t expiry = grant.ExpiresAt.Unix();
  if (expiry < 0) {
    outcome.Result = Error::Of(base::ErrorKind::kInvalid, "grant expiry must not be before 1970");
    return outcome;
  }
  // The hook tells its arguments apart by position: operation, prefix, grant id, expiry in Unix
  // seconds, actor id. An empty grant id is still passed, as an empty argument, so the later ones
  // don't shift.
  const std::vector<std::string> args = {std::string(op), grant.Prefix.String(), grant.ID, std::to_string(expiry),
                                         grant.ActorID};
  RunOutput run = RunProgram(cfg_.Hook, args, HookEnv(), cfg_.Timeout, std::move(cancel));
  // Set before the status is looked at, so a failed hook's output reaches the caller as well.
  outcome.Output = std::move(run.output);
  if (!run.status) {
    // Wrapping keeps the general error and adds the cause, as in "network access hook failed: exit
    // status 3".
    outcome.Result = ErrHookFailed().WrapAs(StrCat(ErrHookFailed().message(), ": ", run.status.error().message()));
  }
  return outcome;
}

port::HookOutcome Granter::Allow(std::stop_token cancel, const Grant& grant) const {
  return Invoke(std::move(cancel), "allow", grant);
}

port::HookOutcome Granter::Revoke(std::stop_token cancel, const Grant& grant) const {
  return Invoke(std::move(cancel), "revoke", grant);
}

}  // namespace kovrin::netaccess
