// core:path — "plugin:path|<command>": POSIX path texts and the base
// directories.
//   resolve_directory {directory, path?} -> the directory, or `path` inside
//       it; `directory` names a base directory in camelCase ("appData",
//       "home", "temp", ...); `path` must stay inside it
//   resolve {paths: [..]} -> the absolute normalized path the paths lead to
//       from the working directory, read right to left up to an absolute one
//   normalize {path}, join {paths}, dirname {path}, extname {path} (without
//   the dot; "" when none), basename {path, ext?} (`ext` cut off the end),
//   is_absolute {path}
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/base_directory.h"
#include "webshell/plugins/path_text.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;

}  // namespace

namespace path_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:path|";

struct NamedDirectory {
  const char* name;
  BaseDirectory dir;
};

// Names are matched exactly, including case. A name missing here is answered with "unknown
// directory", so a new base directory needs a row before pages can ask for it.
constexpr NamedDirectory kDirectories[] = {
    {"appCache", BaseDirectory::kAppCache},
    {"appConfig", BaseDirectory::kAppConfig},
    {"appData", BaseDirectory::kAppData},
    {"appLocalData", BaseDirectory::kAppLocalData},
    {"appLog", BaseDirectory::kAppLog},
    {"audio", BaseDirectory::kAudio},
    {"cache", BaseDirectory::kCache},
    {"config", BaseDirectory::kConfig},
    {"data", BaseDirectory::kData},
    {"desktop", BaseDirectory::kDesktop},
    {"document", BaseDirectory::kDocument},
    {"download", BaseDirectory::kDownload},
    {"executable", BaseDirectory::kExe},
    {"font", BaseDirectory::kFont},
    {"home", BaseDirectory::kHome},
    {"localData", BaseDirectory::kLocalData},
    {"picture", BaseDirectory::kPicture},
    {"public", BaseDirectory::kPublic},
    {"resource", BaseDirectory::kResource},
    {"runtime", BaseDirectory::kRuntime},
    {"temp", BaseDirectory::kTemp},
    {"template", BaseDirectory::kTemplate},
    {"video", BaseDirectory::kVideo},
};

// getcwd fails when the directory has been removed or its path does not fit the buffer. Falling
// back to "/" still gives `resolve` an absolute starting point.
std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size()))
    return "/";
  return buf.data();
}

// Wraps a text function of one argument as a command. The handler keeps only the function pointer,
// and the view passed to `f` refers to the handler's own `path`, which lives until the call is
// over.
CommandHandler OnePath(std::string (*f)(std::string_view)) {
  return SyncCommand<std::string>({"path"},
                                  [f](const Invocation&, std::string path) {
                                    return InvokeResult::Ok(JsonValue(f(path)));
                                  });
}

}  // namespace
}  // namespace path_plugin_internal

// The handlers capture neither `app` nor `r`; the one that needs the application takes it from the
// invocation.
void RegisterPathPlugin(App& app) {
  CommandRegistry& r = app.commands();
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, path_plugin_internal::kPlugin, name, std::move(h));
  };

  add("resolve_directory",
      SyncCommand<std::string, std::optional<std::string>>(
          {"directory", "path"},
          [](const Invocation& inv, std::string directory,
             std::optional<std::string> path) {
            // Stays null when no row matches. The names in the table are distinct, so running on
            // after a match cannot change the result.
            const path_plugin_internal::NamedDirectory* named = nullptr;
            for (const auto& d : path_plugin_internal::kDirectories) {
              if (directory == d.name)
                named = &d;
            }
            if (!named)
              return InvokeResult::Error("unknown directory: " + directory);
            // A known name can still have no directory on this system, which is reported
            // separately from an unknown name.
            auto base =
                ResolveBaseDirectory(named->dir, inv.app->options().identifier);
            if (!base)
              return InvokeResult::Error("directory not available: " +
                                         directory);
            // A missing path and an empty one both mean the directory itself.
            if (!path || path->empty())
              return InvokeResult::Ok(JsonValue(*base));
            // Normalizing comes before the test so that ".." steps in the middle are folded first:
            // "a/../b" becomes "b" and is accepted, while "a/../../b" becomes "../b" and is
            // refused. The prefix is compared with its slash so that an ordinary name such as
            // "..data" still passes.
            std::string inner = NormalizePath(*path);
            if (IsAbsolutePath(inner) || inner == ".." ||
                inner.rfind("../", 0) == 0)
              return InvokeResult::Error("path leaves the directory: " + *path);
            // Joins the normalized text, the same one that was tested above, and not the page's
            // original.
            return InvokeResult::Ok(JsonValue(JoinPaths({*base, inner})));
          }));
  // The working directory is read on each call, so an answer for relative paths follows a later
  // change of it. With "/a", "/b" and "c" the result is "/b/c", as "/b" is the last absolute path.
  add("resolve",
      SyncCommand<std::vector<std::string>>(
          {"paths"}, [](const Invocation&, std::vector<std::string> paths) {
            return InvokeResult::Ok(JsonValue(
                ResolvePaths(path_plugin_internal::WorkingDirectory(), paths)));
          }));
  // Unlike `resolve`, this does not consult the working directory.
  add("join",
      SyncCommand<std::vector<std::string>>(
          {"paths"}, [](const Invocation&, std::vector<std::string> paths) {
            return InvokeResult::Ok(JsonValue(JoinPaths(paths)));
          }));
  add("normalize", path_plugin_internal::OnePath(&NormalizePath));
  add("dirname", path_plugin_internal::OnePath(&DirName));
  add("extname", path_plugin_internal::OnePath(&ExtName));
  // A missing `ext` is passed on as an empty string, so leaving it out and sending "" give the
  // same answer.
  add("basename", SyncCommand<std::string, std::optional<std::string>>(
                      {"path", "ext"}, [](const Invocation&, std::string path,
                                          std::optional<std::string> ext) {
                        return InvokeResult::Ok(
                            JsonValue(BaseName(path, ext.value_or(""))));
                      }));
  // Written out because OnePath accepts only functions that return a string, and this one answers
  // yes or no.
  add("is_absolute", SyncCommand<std::string>({"path"}, [](const Invocation&,
                                                           std::string path) {
        return InvokeResult::Ok(JsonValue(IsAbsolutePath(path)));
      }));
}

}  // namespace webshell::plugins
