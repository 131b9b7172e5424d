// Where a task was posted from; carried with every posted task so that a slow
// or failing task can be traced back to its origin.
#pragma once

namespace base {

class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* file, int line, const char* function = "")
      : file_(file), line_(line), function_(function) {}

  static constexpr Location Current(
      const char* file = __builtin_FILE(),
      int line = __builtin_LINE(),
      const char* function = __builtin_FUNCTION()) {
    return Location(file, line, function);
  }

  constexpr const char* file() const { return file_; }
  constexpr int line() const { return line_; }
  constexpr const char* function() const { return function_; }

 private:
  const char* file_ = "";
  int line_ = 0;
  const char* function_ = "";
};

}  // namespace base

#define FROM_HERE ::base::Location(__FILE__, __LINE__, __func__)
