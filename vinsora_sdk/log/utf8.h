// The well-formed UTF-8 check the client applies to parameter values before
// they are queued: the queue's JSON writer refuses anything else, and an
// event refused there would be lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vinsora::utils {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut off by the end).
bool IsWellFormedUtf8(std::string_view text);

// Code points of well-formed `text`, stepping by each lead byte.
size_t CountCodePoints(std::string_view text);

// A byte text that only ever holds well-formed UTF-8, with its code points.
class Utf8Text {
 public:
  // Takes `text` when it is well-formed; otherwise keeps the old content
  // and throws std::invalid_argument("Invalid UTF-8 string\n").
  void Assign(std::string_view text);
  void Clear();
  bool empty() const { return count_ == 0; }
  const std::string& text() const { return text_; }
  size_t count() const { return count_; }

 private:
  std::string text_;
  size_t count_ = 0;
};

}  // namespace vinsora::utils
