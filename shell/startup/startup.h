// The shell's start, run and end on the main thread: shell_main prepares
// everything the application needs before its main loop (restart wait,
// crash-count guard, the library stack, the panic hook, the common store),
// run_app describes the application to the desktop framework and runs its
// loop, setup_app starts the services that need the running application,
// and the end stops the library stack exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell_error.h"
#include "config/app_context.h"
#include "content/content_loader.h"
#include "records/payload_records.h"

namespace webshell {
class App;
struct RunEvent;
}  // namespace webshell

namespace tavelin::config {
class CommandAuthority;
}

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::startup {

// The process's arguments, program path first; set once by program_main.
void set_process_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& process_arguments();

// The pid of the first "--restart_wait_pid=" argument: nullopt without one;
// InvalidParamWithNameValue("pid", reason) when it does not parse ("empty
// text", "invalid digit", "number too large").
std::optional<ShellResult<uint32_t>> find_restart_pid(
    const std::vector<std::string>& arguments);

// Waits for the restarting process to end (every thread of it): at most
// `checks` looks, `interval` apart. When it is still there afterwards that
// is logged and the start goes on. Whether it ended. The default bound is
// long: a start that goes on while the process still holds the
// single-instance lock ends at once, and the tear-down of a large process
// on a busy machine takes seconds.
bool wait_for_process_end(
    uint32_t pid,
    int checks = 300,
    std::chrono::milliseconds interval = std::chrono::milliseconds(100));
void try_win_restart_wait(const std::vector<std::string>& arguments);

// The steps before the main loop; the process's exit status.
int shell_main();

// The application with its handlers, run until it exits; its exit code.
int run_app();

// The name of the thread that builds the generated configuration.
inline constexpr char kConfigThreadName[] =
    "generated drummel context creation";

// Runs `build` on the named configuration thread with a stack of
// `stack_size` bytes and waits for it. Does not return when the thread
// cannot start (the fatal failure "unable to create thread with 8MiB
// stack") or the build fails ("the generated Drummel `Context` panicked
// during creation" on standard error, exit status 101).
config::AppContext build_generated_context(
    const std::function<config::AppContext()>& build =
        &config::build_app_context,
    size_t stack_size = config::kConfigThreadStackSize);

// The set-up step, when the main loop has started. The run-time
// capabilities go into `authority` (none without one).
ShellResult<void> setup_app(webshell::App& app,
                            appstate::AppState& state,
                            const records::ContentInfo& info,
                            content::ContentPackageHolder holder,
                            config::CommandAuthority* authority);

// The run-event handler of the main loop (after the set-up step on the
// first ready event): the ready, web-view and exit lines, and the library
// stack stopped at the exit.
void on_run_event(const webshell::RunEvent& event);

// "[trace] clear before exit", the library stack and the shell's runtime
// stopped, the log sink sealed. Once per process: later calls do nothing.
void clear_before_exit();

// The application state of this process; null before run_app made it.
appstate::AppState* managed_app_state();

}  // namespace tavelin::startup
