// A small file system of its own for full-disk tests: a tmpfs of a few
// MiB mounted on a fresh directory (needs root, or CAP_SYS_ADMIN), which a
// filler file can fill to the last byte and give back.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace kovrin::testing {

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `bytes` on a fresh directory, or nullptr with the
  // reason in `why` (mount not permitted, say).
  static std::unique_ptr<SmallTmpfs> Mount(size_t bytes, std::string& why) {
    auto fs = std::unique_ptr<SmallTmpfs>(new SmallTmpfs());
    const std::string dir = fs->dir_.Sub("fs");
    std::filesystem::create_directory(dir);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why = std::string("mount tmpfs: ") + std::strerror(errno);
      return nullptr;
    }
    fs->path_ = dir;
    return fs;
  }

  ~SmallTmpfs() {
    if (!path_.empty()) (void)::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes the filler file "filler" until the file system is full. Whatever
  // is written next fails with ENOSPC until Free. False when the filler could
  // not be written at all.
  bool Fill() {
    const int fd = ::open(Sub("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'x');
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Down to the last bytes: a smaller piece may still fit.
    for (size_t size = 2048; size > 0; size /= 2) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
    return true;
  }

  // Removes the filler: the space is back.
  void Free() { (void)::unlink(Sub("filler").c_str()); }

 private:
  SmallTmpfs() = default;
  TempDir dir_;
  std::string path_;
};

}  // namespace kovrin::testing

// Declares `var`, a SmallTmpfs of `bytes`; skips the test with a clear
// message when it cannot be mounted, and fails it under CI=true.
#define KOVRIN_REQUIRE_TMPFS(var, bytes)                                                                 \
  std::unique_ptr<::kovrin::testing::SmallTmpfs> var;                                                    \
  do {                                                                                                   \
    std::string kovrin_why_;                                                                             \
    var = ::kovrin::testing::SmallTmpfs::Mount(bytes, kovrin_why_);                                      \
    if (!var) {                                                                                          \
      if (::kovrin::testing::InCI()) FAIL() << kovrin_why_ << ": CI=true needs a small tmpfs (run as root)"; \
      GTEST_SKIP() << kovrin_why_ << ": the full-disk case needs a small tmpfs (run as root)";         \
    }                                                                                                    \
  } while (0)
