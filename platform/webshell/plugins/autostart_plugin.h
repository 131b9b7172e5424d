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

// The automatic-start service for native callers; the plugin's commands go
// through it. Any thread (each call works on the file system alone).
class Autostart {
 public:
  // `identifier` names the entry's file (the App's identifier).
  Autostart(std::string identifier, const AutostartPluginOptions& options);

  // Whether the entry exists.
  bool IsEnabled() const;
  // Writes the entry (atomically: a reader never sees half of it); false,
  // with `error` set, when it cannot.
  bool Enable(std::string* error) const;
  // Removes the entry; a missing one is no error.
  bool Disable(std::string* error) const;
  // The Exec value of the entry as it stands in the file (unescaped form
  // not applied); nullopt when there is no entry or it has no Exec key.
  std::optional<std::string> ReadExecLine() const;

  const std::string& identifier() const { return name_; }

 private:
  std::string name_;
  std::string display_name_;
  std::string program_;
  std::vector<std::string> args_;
};

// Registers the commands on `app` (main thread).
void RegisterAutostartPlugin(App& app, const AutostartPluginOptions& options);

}  // namespace webshell
