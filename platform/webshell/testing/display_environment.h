// The GoogleTest environment of the window tests: one Xvfb of the test
// process's own (TestDisplay) for the whole run, and the sanitizer settings
// that keep reports to our own code. Each window test executable registers
// it once:
//   const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();
#pragma once

#include <gtest/gtest.h>

namespace webshell::testing {

::testing::Environment* AddDisplayEnvironment();

}  // namespace webshell::testing
