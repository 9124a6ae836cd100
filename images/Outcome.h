#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mavrel {

/// The error half of an `Outcome`: one line of text saying what went wrong.
struct Failure {
  std::string text;
};

/// A value or the reason there is none. Picture code returns this instead of throwing, so that
/// bad input from outside always ends as a message for the caller.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(Failure failure) : error_(std::move(failure.text)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  /// Empty when there is a value.
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace mavrel
