// The three process-wide slots through which shell code without a handle of
// its own reaches the running application: the emitters of events to pages,
// the utility calls (main-thread calls and their users) and the per-user
// web store. The set-up step fills each once, after the main loop started;
// the application then outlives every reader. Filling a slot twice is a
// programming error and ends the process ("app handle init failed").
// Any thread; reading needs no lock.
#pragma once

#include "bridge/shell_error.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::util {

// Not owned; must stay valid for the rest of the process.
void set_emit_app_handle(webshell::App* app);
void set_util_app_handle(webshell::App* app);
void set_web_db_app_handle(webshell::App* app);

// InitFailed "get app handle" while the slot is empty.
ShellResult<webshell::App*> get_util_app_handle();
// Null while the slot is empty; its callers give up silently.
webshell::App* get_global_app_handle();
// Null while the slot is empty.
webshell::App* get_web_db_app_handle();

namespace testing {
// Empties the three slots: a test's application goes away before the
// process does.
void clear_app_handle_slots();
}  // namespace testing

}  // namespace tavelin::util
