// Operating-system facts for pages: "plugin:os|<command>".
//
// The fixed facts (arch, eol, exe_extension, family, os_type, platform,
// version) are also placed in every page as the frozen object
// `globalThis.__WEBSHELL_OS__`, so the page API answers them without a round
// trip; the host name and the locale are asked for each time.
#pragma once

#include <optional>
#include <string>

namespace webshell {

class App;

struct OsFacts {
  std::string arch;           // "x86_64", "aarch64", "arm", "x86", ...
  std::string eol;            // "\n"
  std::string exe_extension;  // "" (programs carry no extension here)
  std::string family;         // "unix"
  std::string os_type;        // "linux"
  std::string platform;       // "linux"
  std::string version;        // the kernel release ("6.1.0-18-amd64")
};

// The facts of the running system.
OsFacts CurrentOsFacts();

// The user's locale as a language tag ("en-US") from LC_ALL, LC_MESSAGES or
// LANG, the first one set; nullopt for none, "C" or "POSIX".
std::optional<std::string> CurrentLocaleTag();

// Maps a machine name of uname(2) to the architecture name pages expect.
std::string ArchFromMachine(const std::string& machine);

// Registers the commands and the page facts on `app` (main thread).
void RegisterOsPlugin(App& app);

}  // namespace webshell
