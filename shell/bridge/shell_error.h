// The shell's one error type and the result of a fallible shell call.
//
// ShellError's kinds and texts are what log lines, command answers and fatal
// start-up messages show; ShellResult<T> holds either a value or exactly one
// ShellError, nothing else. Neither throws.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "base/json/json_value.h"

namespace tavelin {

class ShellError {
 public:
  // In tag order.
  enum class Kind {
    kFailed,
    kInitFailed,
    kInvalidParam,
    kUnsupport,
    kNotFound,
    kIo,
    kUnknownPath,
    kOperationFailed,
    kLibraryLoad,
    kLockFailed,
    kTimeout,
    kInvalidParamWithNameValue,
  };

  static ShellError Failed() { return ShellError(Kind::kFailed); }
  static ShellError InitFailed(std::string operation) {
    return ShellError(Kind::kInitFailed, std::move(operation));
  }
  static ShellError InvalidParam() { return ShellError(Kind::kInvalidParam); }
  static ShellError Unsupport(std::string text) {
    return ShellError(Kind::kUnsupport, std::move(text));
  }
  static ShellError NotFound() { return ShellError(Kind::kNotFound); }
  static ShellError Io() { return ShellError(Kind::kIo); }
  static ShellError UnknownPath() { return ShellError(Kind::kUnknownPath); }
  static ShellError OperationFailed(std::string text) {
    return ShellError(Kind::kOperationFailed, std::move(text));
  }
  // `loader_error`: the dynamic loader's own description.
  static ShellError LibraryLoad(std::string loader_error) {
    return ShellError(Kind::kLibraryLoad, std::move(loader_error));
  }
  static ShellError LockFailed() { return ShellError(Kind::kLockFailed); }
  static ShellError Timeout(std::string text) {
    return ShellError(Kind::kTimeout, std::move(text));
  }
  static ShellError InvalidParamWithNameValue(std::string name,
                                              std::string value) {
    return ShellError(Kind::kInvalidParamWithNameValue, std::move(name),
                      std::move(value));
  }

  Kind kind() const { return kind_; }
  // The carried text (the name for kInvalidParamWithNameValue); empty for
  // kinds that carry nothing.
  const std::string& text() const { return text_; }
  // The value of kInvalidParamWithNameValue.
  const std::string& value() const { return value_; }

  // The form log lines and answers show.
  std::string Display() const;
  // The variant's name, with its fields quoted in parentheses.
  std::string Debug() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  explicit ShellError(Kind kind, std::string text = {}, std::string value = {})
      : kind_(kind), text_(std::move(text)), value_(std::move(value)) {}

  Kind kind_;
  std::string text_;
  std::string value_;
};

// The debug form.
std::ostream& operator<<(std::ostream& out, const ShellError& error);

template <typename T>
class [[nodiscard]] ShellResult {
 public:
  ShellResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  ShellResult(ShellError error)
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Only when !ok().
  const ShellError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ShellError> state_;
};

template <>
class [[nodiscard]] ShellResult<void> {
 public:
  ShellResult() = default;
  ShellResult(ShellError error) : error_(std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ShellError& error() const { return std::get<1>(error_); }

 private:
  std::variant<std::monostate, ShellError> error_;
};

// The answer object of a page command: {"code", "data", "message"}, written
// in that key order.
base::json::JsonValue build_result_json(int32_t code,
                                        const std::string& message,
                                        base::json::JsonValue data);

}  // namespace tavelin
