// A log sink that keeps every line, for tests that read the access log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "logging/logging.h"

namespace kovrin::adapter::httpapi::testing {

class CaptureSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Every record with msg == `event`, parsed.
  std::vector<json::Value> Records(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& l : lines_) {
      auto v = json::Parse(l);
      if (v && v->is_object() && (*v)["msg"] == event) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kovrin::adapter::httpapi::testing
