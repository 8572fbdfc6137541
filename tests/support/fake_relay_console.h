// An in-memory port::RelayConsole: the customer list the test sets, every
// call recorded, one failure per operation set by the test. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "port/relay_console.h"

namespace kovrin::testing {

class FakeRelayConsole final : public port::RelayConsole {
 public:
  struct Call {
    std::string Op;        // "customers", "decide" or "delete"
    std::string Arg;       // the state asked for, or the customer id
    bool Approve = false;  // decide
  };

  void SetCustomers(std::vector<port::RelayCustomer> c) {
    std::lock_guard lock(mu_);
    customers_ = std::move(c);
  }
  // The error of every later call of that operation until cleared.
  void FailCustomers(std::optional<Error> e) { Set(customers_error_, std::move(e)); }
  void FailDecide(std::optional<Error> e) { Set(decide_error_, std::move(e)); }
  void FailDelete(std::optional<Error> e) { Set(delete_error_, std::move(e)); }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<port::RelayCustomer>> Customers(std::string_view state) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"customers", std::string(state)});
    if (customers_error_) return *customers_error_;
    return customers_;
  }
  Status Decide(std::string_view customer_id, bool approve) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"decide", std::string(customer_id), approve});
    if (decide_error_) return *decide_error_;
    return Ok();
  }
  Status Delete(std::string_view customer_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"delete", std::string(customer_id)});
    if (delete_error_) return *delete_error_;
    return Ok();
  }

 private:
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  std::vector<port::RelayCustomer> customers_;                          // guarded by mu_
  std::vector<Call> calls_;                                             // guarded by mu_
  std::optional<Error> customers_error_, decide_error_, delete_error_;  // guarded by mu_
};

}  // namespace kovrin::testing
