// A streamed line of the library's log, for units that build a line out of
// several values:
//
//   VOMREX_LOG(4) << "[vomrex transport] " << name << ": code " << code;
//
// The line goes to LayerLog when the statement ends. Above the current level
// no operand is evaluated. Integers print as numbers whatever their width
// (a uint8_t is not a character), floating point with two decimals.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "layer_log.h"

namespace vomrex::internal {

class LayerLogLine {
 public:
  explicit LayerLogLine(int level) : level_(level) {}
  ~LayerLogLine() { LayerLog(level_, text_); }
  LayerLogLine(const LayerLogLine&) = delete;
  LayerLogLine& operator=(const LayerLogLine&) = delete;

  LayerLogLine& operator<<(std::string_view text) {
    text_.append(text);
    return *this;
  }
  LayerLogLine& operator<<(const std::string& text) {
    text_.append(text);
    return *this;
  }
  LayerLogLine& operator<<(const char* text) {
    text_.append(text != nullptr ? text : "(null)");
    return *this;
  }
  LayerLogLine& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  LayerLogLine& operator<<(bool value) {
    text_.append(value ? "true" : "false");
    return *this;
  }
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) LayerLogLine&
  operator<<(T value) {
    if constexpr (std::is_signed_v<T>) {
      text_.append(std::to_string(static_cast<long long>(value)));
    } else {
      text_.append(std::to_string(static_cast<unsigned long long>(value)));
    }
    return *this;
  }
  template <typename T>
  requires std::is_floating_point_v<T> LayerLogLine& operator<<(T value) {
    char digits[48];
    std::snprintf(digits, sizeof(digits), "%.2f", static_cast<double>(value));
    text_.append(digits);
    return *this;
  }

 private:
  int level_;
  std::string text_;
};

// Lets the whole `VOMREX_LOG(n) << a << b` chain be one operand of `?:`.
struct LayerLogVoidify {
  void operator&(const LayerLogLine&) const {}
};

}  // namespace vomrex::internal

#define VOMREX_LOG(level)                       \
  (!::vomrex::internal::LayerLogEnabled(level)) \
      ? (void)0                                 \
      : ::vomrex::internal::LayerLogVoidify() & \
            ::vomrex::internal::LayerLogLine(level)
