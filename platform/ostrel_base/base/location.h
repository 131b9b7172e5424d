// Where a task was posted from; carried with every posted task so that a slow
// or failing task can be traced back to its origin.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace base {

class Location {
 public:
  Location() = default;
  Location(const char* file, int line, const char* function = "")
      : file_(file), line_(line), function_(function) {}

  static Location Current(const char* file = __builtin_FILE(),
                          int line = __builtin_LINE(),
                          const char* function = __builtin_FUNCTION()) {
    return Location(file, line, function);
  }

  // The same place, naming also what was posted from it when the place
  // alone does not tell (one line posts the answers of every API path, say).
  // The text is owned and shared by the copies, so it may be made at run
  // time and outlive its maker.
  Location WithDescription(std::string description) const {
    Location copy = *this;
    copy.description_ =
        std::make_shared<const std::string>(std::move(description));
    return copy;
  }

  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* function() const { return function_; }
  // Empty unless made with WithDescription.
  const char* description() const {
    return description_ ? description_->c_str() : "";
  }

 private:
  const char* file_ = "";
  int line_ = 0;
  const char* function_ = "";
  std::shared_ptr<const std::string> description_;
};

}  // namespace base

#define FROM_HERE ::base::Location(__FILE__, __LINE__, __func__)
