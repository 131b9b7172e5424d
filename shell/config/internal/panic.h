// Ends the process when build-time constants fail to parse. They never do;
// the check keeps a broken edit of them from passing silently.
#pragma once

#include <string_view>

namespace tavelin::config::internal {

// Writes "called `Result::unwrap()` on an `Err` value: <error>" to standard
// error and aborts.
[[noreturn]] void PanicOnUnwrap(std::string_view error);

}  // namespace tavelin::config::internal
