// Reading whole files, and the error texts of failed system calls.
#pragma once

#include <optional>
#include <string>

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

} // namespace kovrin::base
