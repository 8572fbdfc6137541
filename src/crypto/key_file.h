// Reading and creating the small files that hold keys. Error texts follow the
// "<operation> <path>: <reason>" form ("open /var/lib/k.pem: permission
// denied"). Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kovrin::crypto {

// The whole content of `path`; nullopt when the file does not exist.
// Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::optional<std::string>> ReadKeyFile(const std::string& path);

// Creates `dir` and its missing parents with `mode` (less the umask);
// directories that exist keep their modes. Error: "mkdir <dir>: <reason>".
Status MkdirAll(const std::string& dir, mode_t mode);

// The directory part of `path` ("." when it has none).
std::string DirOf(const std::string& path);

// Which step of WriteNewKeyFile failed: making the file, or filling it.
struct KeyFileError final : ErrorDetail {
  enum class Step { kCreate, kWrite };
  explicit KeyFileError(Step s) : step(s) {}
  Step step;
};

// Writes `data` to a new file at `path` with `mode` (less the umask), only
// when nothing is there yet and never through a symbolic link. The file
// appears whole, flushed to the disk, or not at all, so a reader never finds
// half a key. false: a file was there already (another process may have just
// created it) and was left as it is. Errors carry a KeyFileError: kCreate
// ("open <path>: <reason>"), kWrite ("write <path>: <reason>", "sync ...",
// "link ...", "close ...").
Result<bool> WriteNewKeyFile(const std::string& path, ByteView data, mode_t mode);

}  // namespace kovrin::crypto
