// The process-wide out-of-memory handler of the shell: an allocation through
// operator new that cannot be met ends the process at once, after one line
// on standard error that names the size that failed:
//   memory allocation of <size> bytes failed
// There is no partial result and no retry beyond the new-handler, if one is
// set. The allocation functions that take std::nothrow still answer null.
//
// The handler comes with the replacement allocation functions of the
// object library `tavelin_out_of_memory`: an executable installs it by
// linking that library. Shared libraries never link it; they meet it in the
// process that loads them.
#pragma once

#include <cstddef>

namespace tavelin {

// Reports that an allocation of `size` bytes failed and ends the process
// (SIGABRT). Allocates nothing.
[[noreturn]] void OnAllocationFailure(size_t size) noexcept;

}  // namespace tavelin
