// The application's automatic start with the user's session, as an XDG
// autostart entry: "plugin:autostart|enable", "|disable", "|is_enabled".
//
// enable writes $XDG_CONFIG_HOME/autostart/<identifier>.desktop (the App's
// identifier; ~/.config when XDG_CONFIG_HOME is unset or not absolute) whose
// Exec line starts the
// running program with the configured arguments; disable removes it;
// is_enabled answers whether it exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace webshell {

class App;

struct AutostartPluginOptions {
  // The name the desktop shows for the entry; empty: the App's identifier.
  std::string app_name;
  // Arguments the program is started with at log-in.
  std::vector<std::string> args;
  // The program; empty: the running executable.
  std::string executable;
};

// The Exec value of an entry running `program` with `args`: every argument
// quoted and escaped for the Exec key, with the string-value escapes of a
// desktop entry applied on top. nullopt when an argument holds a control
// character, which the Exec key cannot carry.
std::optional<std::string> DesktopExecLine(
    const std::string& program,
    const std::vector<std::string>& args);

// The path of the autostart entry named `name`; nullopt when `name` is not a
// valid file name or no configuration folder is known.
std::optional<std::string> AutostartEntryPath(const std::string& name);

// Registers the commands on `app` (main thread).
void RegisterAutostartPlugin(App& app, const AutostartPluginOptions& options);

}  // namespace webshell
