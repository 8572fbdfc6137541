#include "base/files.h"

#include <fcntl.h>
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
  if (!*data)
    return Error(StrCat("open ", path, ": ", ErrnoText(ENOENT)));
  return std::move(**data);
}

} // namespace kovrin::base
