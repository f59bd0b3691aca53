#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vesk {

// An error text; an empty optional means success.
using Err = std::optional<std::string>;

// A value or an error text.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Result Fail(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// The (ok, message) pair returned by the send and copy operations.
struct Outcome {
  bool ok = false;
  std::string message;
};

}  // namespace vesk
