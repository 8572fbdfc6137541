/*
 * Reads and writes whole files through system calls and holds an advisory lock on a file, turning
 * each failure into an error that names the step and the path. Writing goes in layers: the new
 * content is completed and flushed in a file of its own, and only then renamed over the target.
 * The lock lives in an open descriptor, so its owner object keeps that descriptor open until it is
 * destroyed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace kovrin::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; a refused permission, for example, stays an error.
    if (errno == ENOENT)
      return std::optional<std::string>();
    return Error(StrCat("open ", path, ": ", ErrnoText(errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Error(StrCat("read ", path, ": ", ErrnoText(err)));
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> ReadFile(const std::string &path) {
  auto data = ReadFileIfExists(path);
  if (!data)
    return data.error();
  // The outer result is known to be good here; an empty optional inside it means the file is
  // missing, which this caller must see as an error.
  if (!*data)
    return Error(StrCat("open ", path, ": ", ErrnoText(ENOENT)));
  return std::move(**data);
}

namespace {

Error SysError(std::string_view op, const std::string &path, int err) {
  return Error(StrCat(op, " ", path, ": ", ErrnoText(err)));
}

// Closes `fd`, removes `path` and gives the failure of `op` with `err`.
Error Abandon(int fd, const std::string &path, std::string_view op, int err) {
  if (fd >= 0)
    ::close(fd);
  ::unlink(path.c_str());
  return SysError(op, path, err);
}

} // namespace

Status WritePrivateFile(const std::string &path, std::string_view text) {
  ::unlink(path.c_str()); // left by a write that died half-way
  // O_EXCL makes the open fail if anything, even a link, has appeared at the path since the
  // unlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return SysError("open", path, errno);
  size_t done = 0;
  // A write may take only part of the text, so each round goes on from the bytes already accepted.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0)
      return Abandon(fd, path, "write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The process umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  // The fsync must come before any rename, or a crash could leave the new name on missing content.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
    return Abandon(fd, path, "sync", errno);
  // After a failed close the descriptor must not be closed again, as its number may already be
  // reused; hence the -1.
  if (::close(fd) != 0)
    return Abandon(-1, path, "close", errno);
  return Ok();
}

Status ReplaceFile(const std::string &path, std::string_view text) {
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  const std::string tmp = StrCat(path, ".tmp");
  if (auto st = WritePrivateFile(tmp, text); !st)
    return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Abandon(-1, tmp, "rename", errno);
  return Ok();
}

const Error &ErrLockHeld() {
  static const Error e = Error::Sentinel("lock is held by another process");
  return e;
}

// Closing releases the lock; the file itself stays for the next holder.
FileLock::~FileLock() { ::close(fd_); }

Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string &path, std::string *holder) {
  // Opened for writing without truncation: the holder's id stays readable
  // for whoever finds the lock taken.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return SysError("open", path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return SysError("lock", path, err);
    }
    if (holder != nullptr) {
      char buf[32];
      const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
      std::string pid;
      // Reading stops at the newline after the id. A failed read gives n = -1, so the loop does
      // not run and the holder is "".
      for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid += buf[i];
      *holder = pid;
    }
    ::close(fd);
    return ErrLockHeld();
  }
  // A failure to note the id leaves the lock as good: only the message of
  // a refused second process lacks the id.
  const std::string pid = StrCat(::getpid(), "\n");
  const bool noted =
      ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)noted;
  return std::unique_ptr<FileLock>(new FileLock(path, fd));
}

} // namespace kovrin::base
