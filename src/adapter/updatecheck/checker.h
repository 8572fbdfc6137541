// The release checker: once at start and then once a day it fetches the small
// JSON release index of the download service, remembers the newest gateway
// version and the released version of every component listed there, and
// answers whether this gateway is behind. The fetch runs over the gateway's
// locked-down HTTP client (TLS verified, no redirects followed, a 10-second
// limit, at most 64 KiB of body read).
//
// The index: {"components": {"gateway": {"version": "0.30.0"}, "<name>":
// {"version": ...}, ...}}; other members are ignored, versions trimmed.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/background_task.h"
#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/update_checker.h"

namespace kovrin::httpclient {
class Client;
}

namespace kovrin::adapter::updatecheck {

inline constexpr std::string_view kDefaultIndexURL = "https://downloads.harbrane.com/downloads/latest.json";
// Shown to administrators with "update_available"; the gateway never runs it.
inline constexpr std::string_view kInstallCommand =
    "curl -fsSL https://downloads.harbrane.com/downloads/install.sh | sudo sh";
inline constexpr base::Duration kCheckInterval = base::Duration::Hours(24);
inline constexpr base::Duration kRequestTimeout = base::Duration::Seconds(10);
inline constexpr size_t kMaxIndexBytes = 64 * 1024;

// A release version: non-empty, every "."-separated part a decimal integer
// (an optional sign allowed). "0.29.0" is one; "", "1..2", "0.30.0-dev" and
// "v1.0" are not.
bool IsReleaseVersion(std::string_view v);
// Whether `a` is newer than `b`: the first differing "."-part from the left,
// compared as integers, is larger in `a`; a missing part or one that is no
// integer counts as 0 (so 1.2 equals 1.2.0, and 1.10 is newer than 1.9).
bool IsNewer(std::string_view a, std::string_view b);

// Settings that only tests change: a local fake index over HTTPS with a test
// CA, a shorter period, a clock moved by hand. Production uses the defaults.
struct TestOptions {
  std::string ca_file;  // extra trusted CA certificates (PEM) beside the system roots
  base::Duration timeout = kRequestTimeout;
  base::Duration interval = kCheckInterval;
  const base::Clock* clock = &base::SystemClock();
};

class Checker final : public port::UpdateChecker {
 public:
  // `url` empty: kDefaultIndexURL. Fetches nothing. `log` should carry
  // "component" "update_check".
  static std::unique_ptr<Checker> New(std::string current, std::string url, bool enabled, logging::Logger log,
                                      TestOptions options = {});
  ~Checker() override;  // Stop()
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Enabled: starts the check task (a check at once, then one every 24 h).
  // Disabled: logs "update_check_disabled". Only the first call does
  // anything, and none after Stop.
  void Start();
  // Ends the task and waits for it: a check in progress is finished first,
  // which its own time-out bounds. Safe to call twice and from any thread.
  void Stop();

  // One check (nothing when disabled): fetch outside the lock, then replace
  // the remembered result whole. A failure logs "update_check_failed"; a
  // newer gateway release logs "update_available". `cancel` ends the fetch.
  void CheckOnce(std::stop_token cancel = {});

  // Always a status.
  std::optional<port::UpdateStatus> Status() const override;
  // The released version of a component, or "" when checking is off, the last
  // check failed, the component is not listed or its version is no release
  // version.
  std::string Released(std::string_view component) const;

  const std::string& url() const { return url_; }

 private:
  Checker(std::string current, std::string url, bool enabled, logging::Logger log, TestOptions options);
  Result<std::map<std::string, std::string>> Fetch(std::stop_token cancel) const;
  void Loop(std::stop_token stop);

  const std::string current_;
  const std::string url_;
  const std::string shown_url_;  // url_ without credentials, query or fragment: for errors and logs
  const bool enabled_;
  const logging::Logger log_;
  const TestOptions options_;
  std::unique_ptr<httpclient::Client> http_;  // none when it could not be built (http_error_ says why)
  std::optional<Error> http_error_;

  mutable base::RWMutex mu_;
  std::string latest_;                          // guarded by mu_
  std::map<std::string, std::string> released_;  // guarded by mu_
  base::Time checked_at_;                       // guarded by mu_; zero before the first check
  std::string err_;                             // guarded by mu_

  std::mutex task_mu_;
  std::condition_variable_any wake_;  // with task_mu_: the wait between checks
  base::BackgroundTask task_;
  bool started_ = false;              // guarded by task_mu_
  bool stopped_ = false;              // guarded by task_mu_
};

}  // namespace kovrin::adapter::updatecheck
