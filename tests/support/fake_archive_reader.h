// An in-memory port::ArchiveReader: answers every fetch with the page the
// test set (or its failure) and records what was asked. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/archive_reader.h"

namespace kovrin::testing {

class FakeArchiveReader final : public port::ArchiveReader {
 public:
  struct Fetch {
    std::string From;
    int64_t After = 0;
    int64_t Limit = 0;
    bool operator==(const Fetch&) const = default;
  };

  void SetPage(port::ArchivePage p) {
    std::lock_guard lock(mu_);
    page_ = std::move(p);
  }
  void Fail(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  std::vector<Fetch> Fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }

  Result<port::ArchivePage> FetchArchive(std::string_view from, int64_t after, int64_t limit) override {
    std::lock_guard lock(mu_);
    fetches_.push_back({std::string(from), after, limit});
    if (error_) return *error_;
    return page_;
  }

 private:
  mutable std::mutex mu_;
  port::ArchivePage page_;      // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
  std::vector<Fetch> fetches_;  // guarded by mu_
};

}  // namespace kovrin::testing
