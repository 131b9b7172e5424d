#include "kevda/util/number_string.h"

#include <limits>

namespace kevda {

bool IsNumberString(const std::string& text) {
  if (text.empty())
    return false;
  bool seen_dot = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9')
      continue;
    if (c == '.' && !seen_dot) {
      seen_dot = true;
      continue;
    }
    if (c == '-' && i == 0)
      continue;
    return false;
  }
  return true;
}

namespace {

template <typename T>
T Convert(const std::string& text) {
  if (!IsNumberString(text))
    return 0;
  const bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (i >= text.size() || text[i] == '.')
    return 0;
  // Accumulated toward the sign's side so that the most negative value fits.
  T value = 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    const T digit = static_cast<T>(text[i] - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10)
        return std::numeric_limits<T>::min();
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10)
        return std::numeric_limits<T>::max();
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

int32_t StringToInt32(const std::string& text) {
  return Convert<int32_t>(text);
}

int64_t StringToInt64(const std::string& text) {
  return Convert<int64_t>(text);
}

}  // namespace kevda
