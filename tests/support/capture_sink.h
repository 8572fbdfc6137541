// A log sink that keeps every line it is given, for tests whose subject is a
// log record.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "logging/logging.h"

namespace kovrin::testing {

class CaptureSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Every line, one after the other.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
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

  // Every JSON record, parsed (a line that is not one is left out).
  std::vector<json::Value> Records() const { return Parsed({}); }
  // The JSON records whose "msg" is `msg`.
  std::vector<json::Value> Records(std::string_view msg) const { return Parsed(msg); }

 private:
  std::vector<json::Value> Parsed(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& l : lines_) {
      auto v = json::Parse(l);
      if (!v || !v->is_object()) continue;
      if (!msg.empty() && (*v)["msg"] != msg) continue;
      out.push_back(std::move(*v));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace kovrin::testing
