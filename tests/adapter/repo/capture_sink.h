// A log sink that keeps the lines it is given, for tests whose subject is a
// log record.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace kovrin::adapter::repo::testing {

class CaptureSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The lines holding `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace kovrin::adapter::repo::testing
