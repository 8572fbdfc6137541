/*
 * Learns whether a newer gateway release exists and answers from memory. Start runs Loop on a
 * background task, which calls CheckOnce; that fetches and decodes the index without a lock, then
 * stores the outcome under mu_, where Status and Released read it. A failed check is an outcome
 * too, so readers see the error instead of an old version. task_mu_ guards only starting, stopping
 * and the wait between checks, so a slow fetch holds up neither the readers nor Start.
 */
#include "adapter/updatecheck/checker.h"

#include <shared_mutex>

#include "base/strings.h"
#include "base/url.h"
#include "httpclient/client.h"
#include "json/reader.h"

namespace kovrin::adapter::updatecheck {
namespace {

constexpr std::string_view kGatewayComponent = "gateway";

struct IndexComponent {
  std::string Version;
};
void ReadJSON(json::ObjectReader& r, IndexComponent& out) { r.Field("version", out.Version); }

struct ReleaseIndex {
  std::map<std::string, IndexComponent> Components;
};
void ReadJSON(json::ObjectReader& r, ReleaseIndex& out) { r.Field("components", out.Components); }

int64_t PartValue(std::string_view part) {
  // An unreadable part counts as 0, so "0.30.0-dev" compares equal to "0.30.0".
  auto v = base::ParseInt64(part);
  return v ? *v : 0;
}

}  // namespace

bool IsReleaseVersion(std::string_view v) {
  if (v.empty()) return false;
  for (std::string_view part : base::Split(v, ".")) {
    if (!base::ParseInt64(part)) return false;
  }
  return true;
}

bool IsNewer(std::string_view a, std::string_view b) {
  const auto pa = base::Split(a, ".");
  const auto pb = base::Split(b, ".");
  // Runs to the end of the longer version: "1.2.1" against "1.2" compares 1 with a filled-in 0 and
  // is newer.
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? PartValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? PartValue(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::unique_ptr<Checker> Checker::New(std::string current, std::string url, bool enabled, logging::Logger log,
                                      TestOptions options) {
  if (url.empty()) url = std::string(kDefaultIndexURL);
  return std::unique_ptr<Checker>(
      new Checker(std::move(current), std::move(url), enabled, std::move(log), std::move(options)));
}

// shown_url_ is built from the member url_, not from the parameter, which has been moved from by
// then. url_ must therefore stay declared before it.
Checker::Checker(std::string current, std::string url, bool enabled, logging::Logger log, TestOptions options)
    : current_(std::move(current)),
      url_(std::move(url)),
      shown_url_(base::URLWithoutSecrets(url_)),
      enabled_(enabled),
      log_(std::move(log)),
      options_(std::move(options)) {
  httpclient::Options http;
  http.timeout = options_.timeout;
  http.connect_timeout = options_.timeout;
  http.max_body_bytes = kMaxIndexBytes;
  http.ca_file = options_.ca_file;
  auto client = httpclient::Client::New(std::move(http));
  if (client) {
    http_ = std::move(*client);
  } else {
    // Construction does not fail on this: Fetch returns the kept error, so it shows up as a failed
    // check.
    http_error_ = client.error();
  }
}

Checker::~Checker() { Stop(); }

void Checker::Start() {
  std::lock_guard lock(task_mu_);
  if (started_ || stopped_) return;
  // Set for a disabled checker too, so that its note is logged once.
  started_ = true;
  if (!enabled_) {
    log_.Info("update_check_disabled", {{"note", "not checking for newer gateway releases"}});
    return;
  }
  (void)task_.Start([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Checker::Stop() {
  {
    std::lock_guard lock(task_mu_);
    stopped_ = true;
  }
  // task_mu_ is released by now. Loop takes it before each wait, so waiting for the task while
  // holding it could deadlock.
  task_.Stop();
}

void Checker::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    CheckOnce();  // not cut short by the stop: a running check is finished
    // Taken only after the check is over. The predicate is constantly false, so the wait lasts
    // until the period ends or a stop is requested, and the loop condition then tells which.
    std::unique_lock lock(task_mu_);
    if (wake_.wait_for(lock, stop, options_.interval.chrono(), [] { return false; })) return;
  }
}

Result<std::map<std::string, std::string>> Checker::Fetch(std::stop_token cancel) const {
  if (!http_) return *http_error_;
  httpclient::Request req;
  req.url = url_;
  req.max_body_bytes = kMaxIndexBytes;
  // An index cut short by the limit fails as invalid JSON.
  req.over_limit = httpclient::OverLimit::kTruncate;
  req.cancel = std::move(cancel);
  auto resp = http_->Do(req);
  if (!resp) return resp.error();
  // The address without its secrets, because this text reaches the log and Status.
  if (resp->status != 200) return Error(StrCat(shown_url_, " returned HTTP ", resp->status));
  auto index = json::Decode<ReleaseIndex>(resp->body);
  if (!index) return index.error().Wrap("release index is not valid JSON");
  std::map<std::string, std::string> versions;
  for (const auto& [name, component] : index->Components) {
    versions[name] = std::string(base::TrimSpace(component.Version));
  }
  // CheckOnce relies on this check: a successful fetch has a non-empty gateway version.
  const auto gateway = versions.find(std::string(kGatewayComponent));
  if (gateway == versions.end() || gateway->second.empty()) return Error("release index has no gateway entry");
  return versions;
}

void Checker::CheckOnce(std::stop_token cancel) {
  if (!enabled_) return;
  auto fetched = Fetch(std::move(cancel));
  const base::Time now = options_.clock->Now().UTC();
  std::string newer;
  {
    std::unique_lock lock(mu_);
    checked_at_ = now;
    if (!fetched) {
      // released_ keeps its old entries, but Released hides them while err_ is set.
      latest_.clear();
      err_ = fetched.error().message();
    } else {
      released_ = std::move(*fetched);
      latest_ = released_[std::string(kGatewayComponent)];
      err_.clear();
      // Copied out so that the log call runs after the lock is released.
      if (IsNewer(latest_, current_)) newer = latest_;
    }
  }
  if (!fetched) {
    log_.Warn("update_check_failed",
              {{"error", fetched.error()},
               {"url", shown_url_},
               {"hint", "set enabled = false under [update_check] if this gateway has no internet access"}});
  } else if (!newer.empty()) {
    log_.Info("update_available", {{"current", current_}, {"latest", newer}});
  }
}

std::optional<port::UpdateStatus> Checker::Status() const {
  port::UpdateStatus s;
  s.Current = current_;
  if (!enabled_) {
    s.State = "disabled";
    return s;
  }
  std::shared_lock lock(mu_);
  if (checked_at_.IsZero()) {
    s.State = "unknown";
    s.Error = "not checked yet";
    return s;
  }
  s.CheckedAt = checked_at_;
  // The order matters: an error comes before any comparison, and a current version such as
  // "0.30.0-dev" must be caught before IsNewer, which would read it as "0.30.0" and could end in
  // up_to_date.
  if (!err_.empty()) {
    s.State = "unknown";
    s.Error = err_;
  } else if (!IsReleaseVersion(current_)) {
    s.State = "dev_build";
    s.Latest = latest_;
  } else if (IsNewer(latest_, current_)) {
    s.State = "update_available";
    s.Latest = latest_;
    s.Command = std::string(kInstallCommand);
  } else {
    s.State = "up_to_date";
    s.Latest = latest_;
  }
  return s;
}

std::string Checker::Released(std::string_view component) const {
  if (!enabled_) return "";
  std::shared_lock lock(mu_);
  if (!err_.empty()) return "";
  // Before the first check the map is empty, so the answer is "".
  const auto it = released_.find(std::string(component));
  if (it == released_.end() || !IsReleaseVersion(it->second)) return "";
  return it->second;
}

}  // namespace kovrin::adapter::updatecheck
