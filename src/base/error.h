// Error values and Result<T>: how every fallible call in the gateway reports.
//
// An Error is an immutable, cheaply copied chain: a leaf message, optionally
// wrapped by context prefixes ("init ledger: " + cause), optionally carrying a
// typed detail (a ledger validation error with its sequence, a delivery error
// with its permanent flag, ...) and optionally identifying a fixed sentinel
// ("request not found") that callers branch on with Is().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kovrin::base {

// What kind of failure an error is, set where the error starts and kept by
// every Wrap: each API floor maps kinds to its statuses in one function.
// kUnset is an error nobody classified; the floors treat it as internal.
enum class ErrorKind : uint8_t {
  kUnset,
  kInvalid,      // the caller's input is wrong
  kNotFound,     // what the caller names does not exist
  kConflict,     // the state forbids it now (taken, already decided, in use)
  kForbidden,    // the caller may not do it
  kUnavailable,  // a needed peer or service is down; may work later
  kInternal,     // our own fault (a store or ledger write failed)
  kNotConfigured,  // this gateway is not set up for it (a feature left out of its configuration)
};

// Base of typed error details. Callers find a detail with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A leaf error with the given message.
  explicit Error(std::string message);

  // A fixed error that callers compare against with Is(). Define each sentinel
  // once (a function-local static or an inline constant) and hand out copies:
  // identity, not text, decides Is().
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kUnset);

  // A leaf error of the given kind.
  static Error Of(ErrorKind kind, std::string message);

  // A leaf error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // "context: <this message>", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // A new error whose text is `message` exactly, with this error as the cause
  // (for texts that put the cause somewhere other than the end).
  [[nodiscard]] Error WrapAs(std::string message) const;

  // The same error (text, cause, Is) classified as `kind`.
  [[nodiscard]] Error WithKind(ErrorKind kind) const;

  // The kind set nearest the top of the chain, kUnset when none was.
  ErrorKind Kind() const;

  // The full text, causes included.
  const std::string& message() const { return node_->text; }

  // True when this error or one of its causes is `sentinel`.
  bool Is(const Error& sentinel) const;

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
    const void* sentinel = nullptr;  // identity of a sentinel, else nullptr
    ErrorKind kind = ErrorKind::kUnset;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

[[noreturn]] void CheckFailed(const char* expr, const char* file, int line, std::string_view what);

// Result<T>: either a value or an Error. Result<void> (alias Status) carries only
// the outcome. Accessing the value of a failed result is a programming error and
// aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { Ensure(); return std::get<0>(v_); }
  const T& value() const& { Ensure(); return std::get<0>(v_); }
  T&& value() && { Ensure(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) CheckFailed("!ok()", __FILE__, __LINE__, "error() of a successful Result");
    return std::get<1>(v_);
  }

 private:
  void Ensure() const {
    if (!ok()) CheckFailed("ok()", __FILE__, __LINE__, std::get<1>(v_).message());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}  // NOLINT
  Result(const Result& o) : error_(o.error_ ? std::make_unique<Error>(*o.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    error_ = o.error_ ? std::make_unique<Error>(*o.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) CheckFailed("!ok()", __FILE__, __LINE__, "error() of a successful Status");
    return *error_;
  }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace kovrin::base

namespace kovrin {
using base::Error;
using base::ErrorDetail;
using base::Ok;
using base::Result;
using base::Status;
}  // namespace kovrin

// Aborts with the location when an internal invariant is broken. Never used for
// bad input from outside: that is an Error.
#define KOVRIN_CHECK(cond)                                                    \
  do {                                                                        \
    if (!(cond)) ::kovrin::base::CheckFailed(#cond, __FILE__, __LINE__, ""); \
  } while (0)
