// The error of a typed call: a code of the framework (or of the callee), an
// optional finer code and a readable text.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

struct GenericError {
  static constexpr int64_t kSuccess = 0;
  static constexpr int64_t kUnknown = -1;
  // Deliberately the same value as kUnknown: callers compare against either.
  static constexpr int64_t kNotImplemented = -1;
  static constexpr int64_t kIllegalArgs = -3;
  static constexpr int64_t kIllegalState = -4;

  GenericError();
  GenericError(const GenericError& other);
  // The moved-from error keeps its codes and is left with an empty message.
  GenericError(GenericError&& other) noexcept;
  GenericError& operator=(const GenericError& other);
  GenericError& operator=(GenericError&& other) noexcept;
  ~GenericError();

  // "Error(code=<code>, detail_code=<detail>, message=<message>)".
  std::string ToString() const;

  int64_t code = kSuccess;
  int64_t detail_code = 0;
  std::string message;
};

}  // namespace kevda
