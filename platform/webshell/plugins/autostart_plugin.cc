/*
 * Lets pages turn the application's start at login on and off by writing or removing a desktop
 * entry in the user's autostart folder. The file is the only record of the setting: Enable writes
 * it, Disable unlinks it, and IsEnabled and ReadExecLine look at the disk on each call. All four
 * take the path from AutostartEntryPath, so they agree on the file and treat a bad identifier or a
 * missing configuration folder as having no entry. The registered commands share one Autostart
 * object.
 */
#include "webshell/plugins/autostart_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace {

constexpr std::string_view kPlugin = "plugin:autostart|";

// Takes the bytes as unsigned, since with a signed char the bytes of UTF-8 text above 0x7f would
// be negative and count as control characters.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// One argument of the Exec key: always inside double quotes, with the four
// characters that stay special inside them escaped, and "%" doubled since
// field codes are expanded before the quoting is read.
std::string QuoteExecArg(std::string_view arg) {
  // For example, a$b becomes "a\$b" and 50% becomes "50%%", quotes included. EscapeValue then
  // doubles the backslash, so the file holds "a\\$b".
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\';
    if (c == '%')
      out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The string-value escapes of a desktop entry: the reader turns "\\" back
// into "\" before the Exec key is split. A line break never reaches the
// file, so a value cannot add keys of its own.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters are dropped. The cast keeps UTF-8 bytes above 0x7f, which would
        // compare as negative where char is signed.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
          out += c;
    }
  }
  return out;
}

std::string RunningExecutable() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0)
    return {};
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(path, static_cast<size_t>(n));
}

bool ValidEntryName(std::string_view name) {
  // With "/" refused below and no leading dot, the name stays a single visible file inside the
  // autostart folder. 200 characters leave room for what is appended: with ".desktop", ".tmp-" and
  // a ten-digit process id it is 223, under the usual limit of 255.
  if (name.empty() || name.size() > 200 || name[0] == '.')
    return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of HOME, so the result does not depend on
  // the working directory.
  if (xdg && xdg[0] == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return std::string(home) + "/.config";
  return {};
}

bool MakeDirs(const std::string& path) {
  // Creates each parent in turn: "/a/b" gives "/a" at position 2 and "/a/b" at position 4.
  // Starting at 1 skips the root.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/')
      continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a directory.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Written beside the target and renamed over it, so a reader never sees a
// half-written entry.
bool WriteFileAtomically(const std::string& path,
                         const std::string& text,
                         std::string* error) {
  // The temporary file lies in the same folder because rename cannot cross file systems; the
  // process id keeps two running instances apart.
  std::string temp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  // The text was flushed to disk before this, so the final name does not come to stand for
  // unwritten data after a crash.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns the value exactly as it stands in the file, quoted first and escaped second. The order
// matters, as a reader undoes the escapes first. One unusable argument rejects the whole line.
std::optional<std::string> DesktopExecLine(
    const std::string& program,
    const std::vector<std::string>& args) {
  if (program.empty() || HasControl(program))
    return std::nullopt;
  std::string line = QuoteExecArg(program);
  for (const std::string& arg : args) {
    if (HasControl(arg))
      return std::nullopt;
    line += ' ';
    line += QuoteExecArg(arg);
  }
  return EscapeValue(line);
}

std::optional<std::string> AutostartEntryPath(const std::string& name) {
  if (!ValidEntryName(name))
    return std::nullopt;
  std::string config = ConfigHome();
  if (config.empty())
    return std::nullopt;
  return config + "/autostart/" + name + ".desktop";
}

// The display name falls back to name_, not to the parameter, which has been moved from by then;
// name_ must therefore be declared before display_name_.
Autostart::Autostart(std::string identifier,
                     const AutostartPluginOptions& options)
    : name_(std::move(identifier)),
      display_name_(options.app_name.empty() ? name_ : options.app_name),
      program_(options.executable.empty() ? RunningExecutable()
                                          : options.executable),
      args_(options.args) {}

// Tells only that a regular file is there; its contents are not read.
bool Autostart::IsEnabled() const {
  std::optional<std::string> path = AutostartEntryPath(name_);
  struct stat st {};
  return path && stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Enabling again replaces the entry, which brings a changed program path or arguments up to date.
// The caller must pass a valid error pointer.
bool Autostart::Enable(std::string* error) const {
  std::optional<std::string> path = AutostartEntryPath(name_);
  if (!path) {
    *error =
        "automatic start is not available: no valid application identifier "
        "or configuration folder";
    return false;
  }
  std::optional<std::string> exec = DesktopExecLine(program_, args_);
  if (!exec) {
    *error =
        "automatic start is not available: the program or its arguments "
        "cannot be written to an entry";
    return false;
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=" +
      EscapeValue(display_name_) +
      "\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::string dir = path->substr(0, path->rfind('/'));
  std::string failure;
  if (!MakeDirs(dir)) {
    failure = std::strerror(errno);
  } else if (WriteFileAtomically(*path, text, &failure)) {
    KLOG(6) << "automatic start enabled";
    return true;
  }
  KLOG(3) << "automatic start: cannot write the entry: " << failure;
  *error = "cannot enable the automatic start: " + failure;
  return false;
}

// An entry that is already gone counts as success, so the call can be repeated.
bool Autostart::Disable(std::string* error) const {
  std::optional<std::string> path = AutostartEntryPath(name_);
  if (!path)
    return true;
  if (unlink(path->c_str()) != 0 && errno != ENOENT) {
    // Copied before logging, which could change errno.
    std::string failure = std::strerror(errno);
    KLOG(3) << "automatic start: cannot remove the entry: " << failure;
    *error = "cannot disable the automatic start: " + failure;
    return false;
  }
  KLOG(6) << "automatic start disabled";
  return true;
}

// Returns the first Exec value still quoted and escaped, in the form DesktopExecLine produces.
std::optional<std::string> Autostart::ReadExecLine() const {
  std::optional<std::string> path = AutostartEntryPath(name_);
  if (!path)
    return std::nullopt;
  std::ifstream file(*path);
  if (!file)
    return std::nullopt;
  // Only the main group's keys count; an entry is small, a bounded read
  // keeps a strange file from being read whole.
  std::string line;
  bool in_main_group = false;
  for (int i = 0; i < 1000 && std::getline(file, line); ++i) {
    if (!line.empty() && line[0] == '[') {
      // Another group's header clears the flag, so the Exec key of an additional action is not
      // taken for the main one.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && line.rfind("Exec=", 0) == 0)
      return line.substr(5);
  }
  return std::nullopt;
}

void RegisterAutostartPlugin(App& app, const AutostartPluginOptions& options) {
  // The handlers each hold a reference, which keeps the object alive as long as one of them
  // exists. Program and arguments are fixed here; the commands accept none from the page.
  auto service = std::make_shared<Autostart>(app.options().identifier, options);
  CommandRegistry& registry = app.commands();
  plugins::Add(registry, kPlugin, "enable",
               SyncCommand<>({}, [service](const Invocation&) {
                 std::string error;
                 if (!service->Enable(&error))
                   return InvokeResult::Error(error);
                 return InvokeResult::Ok();
               }));
  plugins::Add(registry, kPlugin, "disable",
               SyncCommand<>({}, [service](const Invocation&) {
                 std::string error;
                 if (!service->Disable(&error))
                   return InvokeResult::Error(error);
                 return InvokeResult::Ok();
               }));
  plugins::Add(
      registry, kPlugin, "is_enabled",
      SyncCommand<>({}, [service](const Invocation&) {
        return InvokeResult::Ok(base::json::JsonValue(service->IsEnabled()));
      }));
}

}  // namespace webshell
