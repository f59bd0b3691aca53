#pragma once

// The error vocabulary at area boundaries. Status: success, or an error text.
// Result<T>: a value, or an error text. Both must be looked at; a deliberate drop is
// written as (void) with the reason beside it. Reading the value of a failed Result
// (or the error of a success) is a programming fault and asserts.

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace vesk {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Fail(std::string error) {
    Status s;
    s.error_ = std::move(error);
    return s;
  }
  bool ok() const { return !error_.has_value(); }
  // The error text of a failure.
  const std::string& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Result Fail(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }
  // A failed status as a failed result.
  static Result Fail(const Status& status) { return Fail(status.error()); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T& value() & {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  const T* operator->() const { return &value(); }
  const T& operator*() const { return value(); }
  // The value, or fallback when this failed.
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }
  // The error text; "" for a success.
  const std::string& error() const { return error_; }
  // The outcome without the value.
  Status status() const { return ok() ? Status() : Status::Fail(error_); }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// The answer of a peer (a robot, a webhook, an SMTP server, rsync): its reply text,
// or why there was none.
using Reply = Result<std::string>;
// The reply text, or the reason there was none.
inline const std::string& textOf(const Reply& r) { return r.ok() ? r.value() : r.error(); }

}  // namespace vesk
