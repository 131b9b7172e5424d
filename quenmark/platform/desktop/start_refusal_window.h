// The window in which a start that cannot go on says why, for a user who
// started the application from a menu and sees no terminal.
//
// Runs on the shell's main thread, the one that started the toolkit, during
// the library's start: no looper exists yet, so there is no looper to check.
#pragma once

#include <string>

namespace tv {

// Shows `reason` in a modal message window and returns once the user has
// closed it. Returns at once, showing nothing, when the toolkit has no
// display (it was never started, or no display could be reached): a start
// without one is never held.
void ShowStartRefusal(const std::string& reason);

}  // namespace tv
