// Starting with the user's session. The desktop framework's automatic-start
// service keeps the start entry (an XDG autostart entry named after the
// application identifier, shown as the product name) that starts the
// program with "--autolaunch" and "--hidden"; this module keeps the user's
// choice under "enable_auto_launch" in the common store, repairs an entry
// that lacks "--autolaunch", and answers the pages' automatic-start
// commands. Log lines go to the shell log.
#pragma once

#include <string>
#include <vector>

#include "webshell/plugins/autostart_plugin.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::auto_launch {

// The service's settings: the product name and the two launch arguments.
// The application builder registers the framework's autostart plugin with
// them, so that both write the same entry.
webshell::AutostartPluginOptions auto_launch_service_options();

// The set-up step's work: fills the application slot (a second call ends
// the process with "app handle init failed"), makes the stored choice
// follow the service's state, rewrites an entry without "--autolaunch"
// once, and reports "auto_launched". Main thread.
void setup_auto_launch(webshell::App& app);

// Whether the process was started with the argument "--autolaunch" (exact).
bool is_auto_launch();
// The same test on a given argument list.
bool has_autolaunch_argument(const std::vector<std::string>& args);
// is_auto_launch and the cached hide switch of the library stack; logged.
bool should_hide_main_on_autolaunch();

// Command bodies. get_auto_launch_config: the stored choice ("true" in any
// case; false when missing, empty or unreadable). set_auto_launch: whether
// the service now has the wanted state (false before the set-up).
bool get_auto_launch_config();
bool set_auto_launch(bool enable);
// Stores the choice as "true" or "false"; a failure is logged.
void enable_auto_launch_config(bool enable);

}  // namespace tavelin::auto_launch
