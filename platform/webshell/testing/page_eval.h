// Runs a script in a window's page and waits for its answer, for tests that
// read what a page did.
#pragma once

#include <string>

#include "webshell/testing/main_loop.h"
#include "webshell/window.h"

namespace webshell::testing {

// The script's result as JSON text, or "error: " and the message; empty
// when no answer came within the main loop's wait.
inline std::string EvalInPage(Window& window, const std::string& script) {
  std::string out;
  bool done = false;
  window.EvaluateScript(script, [&](bool ok, const std::string& text) {
    out = ok ? text : "error: " + text;
    done = true;
  });
  RunMainLoopUntil([&] { return done; });
  return out;
}

}  // namespace webshell::testing
