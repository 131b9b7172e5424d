// Stops the build of the configuration when a build-time constant fails to
// parse. They never do; the check keeps a broken edit of them from passing
// silently.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavelin::config::internal {

// What PanicOnUnwrap throws, after it has written its line: whoever runs the
// build (the start-up's configuration thread) decides how the process ends.
class UnwrapPanic : public std::runtime_error {
 public:
  explicit UnwrapPanic(const std::string& error) : std::runtime_error(error) {}
};

// Writes "called `Result::unwrap()` on an `Err` value: <error>" to standard
// error and throws UnwrapPanic. Uncaught, that ends the process like any
// other uncaught exception.
[[noreturn]] void PanicOnUnwrap(std::string_view error);

}  // namespace tavelin::config::internal
