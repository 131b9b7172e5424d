// The start's tidy-up of installed versions: an updatable installation
// (<root>/versions/<version>/bin/tavelin with <root>/current) keeps the
// running version, any newer one and the one before the running one; every
// older version folder goes. Runs on the shell's task runtime, off the main
// thread: removing a version tree takes a while.
#pragma once

#include <string>

#include "desktop/app_update/update_install.h"

namespace tavelin::update_tasks {

// Tidies the installation the program at `exe_path` belongs to and logs
// what it removed and what it could not. Outside an updatable layout (a
// build tree, a system package) nothing is touched and the result is empty.
// Any thread; an install under way is waited for by nobody: it holds the
// versions and the next start tidies up.
app_update::TidyResult tidy_installed_versions(const std::string& exe_path);

// The same for the running program, posted to the shell's task runtime.
// Main thread, at start.
void post_installed_versions_tidy();

}  // namespace tavelin::update_tasks
