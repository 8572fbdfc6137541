/*
 * Reads key files, makes their directories and creates new key files without replacing existing
 * ones. WriteNewKeyFile fills and syncs a file without a name, links it into place, then syncs the
 * directory; where the file system lacks unnamed files it creates the named file exclusively
 * instead. A name that is already taken is reported as false, not as an error.
 */
#include "crypto/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace kovrin::crypto {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(StrCat(op, " ", path, ": ", base::ErrnoText(err)));
}

}  // namespace

Result<std::optional<std::string>> ReadKeyFile(const std::string& path) { return base::ReadFileIfExists(path); }

std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "k.pem" gives ".", "/k.pem" gives "/" and "/a/k.pem" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Without the trim, DirOf("/a/b/") would return "/a/b", the directory itself, instead of its
  // parent.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = DirOf(trimmed);
  // With only "/a" present, "/a/b/c" recurses to "/a/b", which is made first. The recursion ends
  // at an existing directory, "." or "/".
  if (parent != trimmed && parent != "." && parent != "/") {
    if (auto st_parent = MkdirAll(parent, mode); !st_parent) return st_parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, err);
  }
  return Ok();
}

namespace {

Error StepError(KeyFileError::Step step, std::string_view op, const std::string& path, int err) {
  return Error::WithDetail(StrCat(op, " ", path, ": ", base::ErrnoText(err)), std::make_shared<KeyFileError>(step));
}

// 0, or the errno of the failed write.
int WriteAll(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Makes the new directory entry itself durable. This is best effort: a failure here does not
// change the result of the write.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<bool> WriteNewKeyFile(const std::string& path, ByteView data, mode_t mode) {
  using Step = KeyFileError::Step;
  const std::string dir = DirOf(path);
  // An unnamed file in the target directory, linked under its name once it
  // is complete: the name never points at a partly written key.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    // These three codes mean that unnamed files are not supported here; others, such as a missing
    // directory or denied access, are real failures.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return StepError(Step::kCreate, "open", path, errno);
    // The file system has no unnamed files: create the file in place.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return false;
      return StepError(Step::kCreate, "open", path, errno);
    }
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    // An unnamed file vanishes when its descriptor closes; one created in place has to be removed
    // by name.
    if (!unnamed) ::unlink(path.c_str());
    return StepError(Step::kWrite, op, path, err);
  };
  if (const int err = WriteAll(fd, data); err != 0) return fail("write", err);
  // The contents reach the disk before the link below gives them a name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (unnamed) {
    // The descriptor's entry in /proc is a symbolic link to the open file, hence
    // AT_SYMLINK_FOLLOW. linkat never replaces an existing name, so a lost race ends in EEXIST.
    const std::string self = StrCat("/proc/self/fd/", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EEXIST) return false;
      return StepError(Step::kWrite, "link", path, err);
    }
  }
  // On both routes the file has its name by now, so a failed close removes it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return StepError(Step::kWrite, "close", path, err);
  }
  SyncDir(dir);
  return true;
}

}  // namespace kovrin::crypto
