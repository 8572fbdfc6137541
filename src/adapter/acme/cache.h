// The directory that keeps the ACME state between runs: the account key and
// the domain's certificate chain with its key. The directory is made with
// mode 0700 and every file with 0600; a file is replaced whole (written to a
// fresh file beside it, flushed, renamed over the old one) or not at all, so
// a crash never leaves half a key behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::adapter::acme {

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Makes the directory (and missing parents) when absent.
  // Error: "cache dir <dir>: <cause>".
  [[nodiscard]] Status Prepare() const;

  // The content of `name`; nullopt when absent. Errors: "cache read <path>:
  // <cause>".
  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view name) const;

  // Replaces `name` with `data`. Errors: "cache write <path>: <cause>".
  [[nodiscard]] Status Put(std::string_view name, std::string_view data) const;

 private:
  std::string Path(std::string_view name) const;
  std::string dir_;
};

}  // namespace kovrin::adapter::acme
