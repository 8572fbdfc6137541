/*
 * Stores named blobs as files in one directory and reports failures as text that names the path.
 * Put needs the directory to exist, so Prepare comes before the first write. Nothing is held in
 * memory but the directory's path, so each Get reads the disk.
 */
#include "adapter/acme/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "crypto/key_file.h"

namespace kovrin::adapter::acme {

using base::StrCat;

std::string DirCache::Path(std::string_view name) const { return StrCat(dir_, "/", name); }

Status DirCache::Prepare() const {
  if (auto st = crypto::MkdirAll(dir_, 0700); !st) return Error(StrCat("cache dir ", dir_, ": ", st.error().message()));
  return Ok();
}

Result<std::optional<std::string>> DirCache::Get(std::string_view name) const {
  const std::string path = Path(name);
  auto data = crypto::ReadKeyFile(path);
  if (!data) return Error(StrCat("cache read ", path, ": ", data.error().message()));
  return std::move(*data);
}

Status DirCache::Put(std::string_view name, std::string_view data) const {
  const std::string path = Path(name);
  auto fail = [&](std::string_view step) {
    return Error(StrCat("cache write ", path, ": ", step, ": ", base::ErrnoText(errno)));
  };
  std::string tmp = StrCat(path, ".tmp-XXXXXX");
  // mkstemp makes the file with mode 0600 whatever the umask.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("create");
  auto abandon = [&](std::string_view step) {
    // The message is built first because close and unlink may change errno.
    Error e = fail(step);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return abandon("chmod");
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon("sync");
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    Error e = fail("close");
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = fail("rename");
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure here does not fail the Put.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace kovrin::adapter::acme
