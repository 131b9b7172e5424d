#include "config/internal/panic.h"

#include <cstdio>

namespace tavelin::config::internal {

void PanicOnUnwrap(std::string_view error) {
  std::fprintf(stderr, "called `Result::unwrap()` on an `Err` value: %.*s\n",
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  throw UnwrapPanic(std::string(error));
}

}  // namespace tavelin::config::internal
