// An in-memory port::RelayEnroller: refusals set by the test, calls recorded.
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/relay_enroller.h"

namespace kovrin::testing {

class FakeRelayEnroller final : public port::RelayEnroller {
 public:
  // Refusals of the next calls (nullopt: none).
  void SetCheckError(std::optional<std::string> e) { Set(check_error_, std::move(e)); }
  void SetEnrollError(std::optional<std::string> e) { Set(enroll_error_, std::move(e)); }
  void SetLeaveError(std::optional<std::string> e) { Set(leave_error_, std::move(e)); }
  // What CheckLeave gives: the registered id, or (empty) its refusal text.
  void SetRegistered(std::string customer_id) { Set(registered_, std::move(customer_id)); }
  void SetPublicURL(std::string url) { Set(public_url_, std::move(url)); }
  // "enroll:<id>" and "leave", in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status Check(std::string_view) override {
    std::lock_guard lock(mu_);
    if (check_error_) return Error(*check_error_);
    return Ok();
  }
  Result<std::string> CheckLeave() override {
    std::lock_guard lock(mu_);
    if (registered_.empty()) return Error("this gateway does not use the push relay");
    return registered_;
  }
  Status Enroll(std::string_view customer_id) override {
    std::lock_guard lock(mu_);
    if (enroll_error_) return Error(*enroll_error_);
    calls_.push_back("enroll:" + std::string(customer_id));
    registered_ = std::string(customer_id);
    return Ok();
  }
  Status Leave() override {
    std::lock_guard lock(mu_);
    if (leave_error_) return Error(*leave_error_);
    calls_.push_back("leave");
    registered_.clear();
    return Ok();
  }
  std::string PublicURL() const override {
    std::lock_guard lock(mu_);
    return public_url_;
  }

 private:
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  std::optional<std::string> check_error_;  // guarded by mu_
  std::optional<std::string> enroll_error_;  // guarded by mu_
  std::optional<std::string> leave_error_;  // guarded by mu_
  std::string registered_;  // guarded by mu_
  std::string public_url_ = "https://gw.example.com";  // guarded by mu_
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace kovrin::testing
