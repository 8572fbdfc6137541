#include "cmd/gateway/audit_open.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "adapter/push/audit_key.h"
#include "base/files.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "json/writer.h"

namespace kovrin::cmd {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr const char* kTooLong = "longer than 1 MiB";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// Reads lines without their line end ("\n", and a "\r" before it); a line and
// its line end together fit in kMaxLine bytes.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}

  // True with a line; false at the end of the file or on an error (see
  // error()).
  bool Next(std::string& line) {
    while (true) {
      const size_t nl = buf_.find('\n', scan_from_);
      if (nl != std::string::npos) {
        if (nl >= kMaxLine) return Fail(kTooLong);
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scan_from_ = 0;
        DropCR(line);
        return true;
      }
      scan_from_ = buf_.size();
      if (buf_.size() >= kMaxLine) return Fail(kTooLong);
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scan_from_ = 0;
        DropCR(line);
        return true;
      }
      char chunk[kReadChunk];
      const size_t n = std::fread(chunk, 1, sizeof(chunk), f_);
      if (n < sizeof(chunk)) {
        if (std::ferror(f_)) return Fail(base::ErrnoText(errno));
        eof_ = true;
      }
      buf_.append(chunk, n);
    }
  }

  const std::string& error() const { return error_; }

 private:
  static void DropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::FILE* f_;
  std::string buf_;
  size_t scan_from_ = 0;
  bool eof_ = false;
  std::string error_;
};

}  // namespace

int RunAuditOpen(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    Print(err, "usage: kovrin-gateway audit-open <export-file> [audit-key-path]\n");
    return 2;
  }
  const std::string& export_path = args[0];
  const std::string key_path = args.size() > 1 ? args[1] : kDefaultAuditKeyPath;

  // A missing key is never created here: a new key would open nothing. The
  // load itself never creates one either, so a key that vanishes after the
  // look is reported the same way.
  const auto no_key = [&] {
    Print(err, StrCat("no audit key at ", key_path, "\n"));
    Print(err, "That key is the only thing that opens this archive, and only this\n");
    Print(err, "gateway ever had it. If it is gone, so is the archive.\n");
    return 1;
  };
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) return no_key();
  auto loaded = adapter::push::LoadAuditKey(key_path);
  if (!loaded) {
    Print(err, loaded.error().message() + "\n");
    return 1;
  }
  if (!*loaded) return no_key();
  const adapter::push::AuditKey& key = **loaded;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(export_path.c_str(), "rb"));
  if (!file) {
    Print(err, StrCat("open ", export_path, ": ", base::ErrnoText(errno), "\n"));
    return 1;
  }

  LineReader reader(file.get());
  std::string line;
  int64_t line_no = 0;
  int64_t opened = 0;
  int64_t failed = 0;
  while (reader.Next(line)) {
    ++line_no;
    std::string_view text = base::TrimSpace(line);
    if (text.empty()) continue;
    // An optional prefix such as a time stamp ends at the first blank.
    if (const size_t blank = text.find(' '); blank != std::string_view::npos) text.remove_prefix(blank + 1);
    auto sealed = base::Base64Decode(text);
    if (!sealed || text.find_first_of("\r\n") != std::string_view::npos) {
      Print(err, StrCat("line ", line_no, ": not base64\n"));
      ++failed;
      continue;
    }
    auto record = key.Open(*sealed);
    if (!record) {
      Print(err, StrCat("line ", line_no, ": ", record.error().message(), "\n"));
      ++failed;
      continue;
    }
    std::string json_line = json::Encode(*record);
    json_line.push_back('\n');
    if (std::fwrite(json_line.data(), 1, json_line.size(), out) != json_line.size() || std::fflush(out) != 0) {
      Print(err, StrCat("write: ", base::ErrnoText(errno), "\n"));
      return 1;
    }
    ++opened;
  }
  if (!reader.error().empty()) {
    if (reader.error() == kTooLong) {
      Print(err, StrCat("line ", line_no + 1, ": ", kTooLong, "\n"));
    } else {
      Print(err, StrCat("read ", export_path, ": ", reader.error(), "\n"));
    }
    return 1;
  }
  std::string summary = StrCat("opened ", opened, " records");
  if (failed > 0) summary += StrCat(", ", failed, " could not be opened");
  Print(err, summary + "\n");
  return 0;
}

}  // namespace kovrin::cmd
