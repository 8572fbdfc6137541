// Reading whole files, and the error texts of failed system calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::base {

// The C library's text for errno `err` with a lower-case first letter, as
// error texts read: "no such file or directory".
std::string ErrnoText(int err);

// The whole content of the file at `path`. Errors: "open <path>: <reason>",
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string &path);

// As ReadFile, but a missing file is no error: it gives nullopt.
Result<std::optional<std::string>> ReadFileIfExists(const std::string &path);

// Writes `text` to a new file at `path`, mode 0600, never through a link (a
// file left there by a write that died half-way is removed first), flushed
// to the disk; on failure nothing is left at `path`. Errors: "<open|write|
// sync|close> <path>: <reason>".
Status WritePrivateFile(const std::string &path, std::string_view text);

// Replaces the file at `path` with `text` in one step: WritePrivateFile of
// "<path>.tmp", then a rename over `path`. A crash leaves the old file or the
// new one, never a part. Errors as WritePrivateFile's, or "rename ...".
Status ReplaceFile(const std::string &path, std::string_view text);

// An exclusive lock on a lock file, for "one process at a time" on what lies
// beside it. The file (created with mode 0600 when missing) holds the
// holder's process id. The lock goes with the object, and with the process
// however it ends (SIGKILL too); child processes do not inherit it.
class FileLock {
public:
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // Takes the lock without waiting. Errors: "open <path>: <reason>", "lock
  // <path>: <reason>", and ErrLockHeld() when another open file holds it
  // (another process, or another FileLock of this one); `holder` then gets
  // the process id written in the file, "" when there is none yet.
  static Result<std::unique_ptr<FileLock>> TryLock(const std::string &path, std::string *holder = nullptr);

  const std::string &path() const { return path_; }

private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// "lock is held by another process".
const Error &ErrLockHeld();

} // namespace kovrin::base
