// The outcome of a call: either a value or an error, with a flag telling
// which. A result made from a value has a default error; one made from an
// error has a default value.
#pragma once

#include <type_traits>
#include <utility>

namespace kevda {

template <typename T, typename E>
class Result {
 public:
  template <
      typename U,
      typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                  !std::is_same_v<std::decay_t<U>, E> &&
                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value)  // NOLINT(google-explicit-constructor)
      : value_(std::forward<U>(value)), has_value_(true) {}
  Result(E error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error)), has_value_(false) {}

  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;

  bool has_value() const { return has_value_; }
  explicit operator bool() const { return has_value_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  T value_{};
  E error_{};
  bool has_value_;
};

}  // namespace kevda
