// The push relay as the enrolment tests meet it: a fake relay over HTTP(S)
// with answers scripted per path and requests that can be held, and a task
// sleeper that lets each task take a few turns at once, then parks it until
// it is stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adapter/push/relay_enroller.h"
#include "base/strings.h"
#include "base/time.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::push::testfakes {

using kovrin::testing::HttpRequest;
using kovrin::testing::HttpResponse;

inline HttpResponse Word(int status, std::string_view word) {
  return HttpResponse{.status = status, .body = StrCat(R"({"status":")", word, R"("})")};
}
inline HttpResponse Issued(std::string_view token) {
  return HttpResponse{.status = 202, .body = StrCat(R"({"status":"pending","token":")", token, R"("})")};
}

class FakeRelay {
 public:
  explicit FakeRelay(std::optional<kovrin::testing::FakeTlsConfig> tls = std::nullopt)
      : server_([this](const HttpRequest& r) { return Answer(r); }, std::move(tls)) {}
  ~FakeRelay() {
    Release(HttpResponse{.status = 503});
    server_.Stop();
  }

  std::string URL() const { return server_.URL(); }
  // The answers to `path`, in order; the last one repeats. Unscripted paths
  // get 404.
  void Script(const std::string& path, std::vector<HttpResponse> answers) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::deque<HttpResponse>(answers.begin(), answers.end());
  }
  // The request to `path` that has `index` requests to that path before it
  // waits until Release (it takes no scripted answer).
  void Hold(const std::string& path, size_t index) {
    std::lock_guard lock(mu_);
    hold_path_ = path;
    hold_index_ = index;
  }
  bool WaitHeld() {
    return kovrin::testing::Eventually([&] {
      std::lock_guard lock(mu_);
      return holding_;
    });
  }
  // The held request gets `answer`.
  void Release(HttpResponse answer) {
    std::lock_guard lock(mu_);
    release_ = std::move(answer);
    cv_.notify_all();
  }
  size_t Count(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.Path() == path ? 1 : 0;
    return n;
  }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }

 private:
  HttpResponse Answer(const HttpRequest& r) {
    std::unique_lock lock(mu_);
    const size_t index = seen_[r.Path()]++;
    if (hold_path_ == r.Path() && hold_index_ == index) {
      hold_path_.clear();
      holding_ = true;
      cv_.wait(lock, [&] { return release_.has_value(); });
      HttpResponse out = *release_;
      return out;
    }
    auto it = scripts_.find(r.Path());
    if (it == scripts_.end() || it->second.empty()) return HttpResponse{.status = 404};
    HttpResponse out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<HttpResponse>> scripts_;  // guarded by mu_
  std::map<std::string, size_t> seen_;  // guarded by mu_: requests per path
  std::string hold_path_;  // guarded by mu_
  size_t hold_index_ = 0;  // guarded by mu_
  bool holding_ = false;  // guarded by mu_
  std::optional<HttpResponse> release_;  // guarded by mu_
  kovrin::testing::FakeHttpServer server_;  // last: its threads use the above
};

// A loopback port held bound but never listening: connections to it are
// refused, and no other test's server can be given it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    KOVRIN_CHECK(fd_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    KOVRIN_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    KOVRIN_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    url_ = StrCat("http://127.0.0.1:", ntohs(addr.sin_port));
  }
  ~ClosedPort() { ::close(fd_); }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Each thread's first `turns` sleeps return at once (moving `clock` on by
// the time asked, when given); later ones park the task until it is stopped.
class TaskSleeper {
 public:
  explicit TaskSleeper(size_t turns, kovrin::testing::FakeClock* clock = nullptr) : turns_(turns), clock_(clock) {}
  // Called with the count of sleeps so far at each sleep that returns at
  // once, before it returns.
  void OnTurn(std::function<void(size_t)> f) { on_turn_ = std::move(f); }

  RelayTaskOptions Options() {
    RelayTaskOptions o;
    o.sleep = [this](base::Duration d, std::stop_token stop) { return Sleep(d, std::move(stop)); };
    return o;
  }
  std::vector<base::Duration> Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  bool Sleep(base::Duration d, std::stop_token stop) {
    {
      std::lock_guard lock(mu_);
      slept_.push_back(d);
      if (++turns_taken_[std::this_thread::get_id()] <= turns_) {
        if (clock_ != nullptr) clock_->Advance(d);
        if (on_turn_) on_turn_(slept_.size());
        return true;
      }
    }
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
    return false;
  }

  const size_t turns_;
  kovrin::testing::FakeClock* clock_;
  std::function<void(size_t)> on_turn_;
  mutable std::mutex mu_;
  std::vector<base::Duration> slept_;  // guarded by mu_
  std::map<std::thread::id, size_t> turns_taken_;  // guarded by mu_
};

}  // namespace kovrin::adapter::push::testfakes
