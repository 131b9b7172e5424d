// opener — "plugin:opener|<command>" (opener_plugin.h).
#include "webshell/plugins/opener_plugin.h"

#include <fnmatch.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/app.h"
#include "webshell/plugins/path_scope.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace plugins {
namespace {

using base::json::JsonValue;

}  // namespace

namespace opener_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:opener|";
constexpr char kDefaultProgram[] = "xdg-open";
// How long the file manager may take to answer before the folder is opened
// instead.
constexpr int kShowItemsTimeoutMs = 5000;

bool HasControlOrSpace(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// "scheme:rest", the scheme a letter and then letters, digits, "+-.".
bool IsUrl(std::string_view url) {
  if (url.empty() || HasControlOrSpace(url))
    return false;
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == url.size())
    return false;
  if (!g_ascii_isalpha(url[0]))
    return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Where "scheme://authority" ends in a URL or URL pattern; npos for URLs
// without an authority ("mailto:...") or that are all authority.
size_t AuthorityEnd(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos)
    return std::string_view::npos;
  return url.find_first_of("/?#", start + 3);
}

// A glob over the whole URL, except that a pattern with a path matches the
// URL's scheme and authority apart from the rest: a star in the host of
// "https://*.example.com/docs/*" cannot reach across the URL's first "/"
// into a path of another host ("https://evil.test/a.example.com/docs/").
bool UrlMatches(const std::string& pattern, const std::string& url) {
  size_t pattern_end = AuthorityEnd(pattern);
  if (pattern_end == std::string_view::npos)
    return fnmatch(pattern.c_str(), url.c_str(), 0) == 0;
  size_t url_end = AuthorityEnd(url);
  if (url_end == std::string_view::npos)
    url_end = url.size();
  return fnmatch(pattern.substr(0, pattern_end).c_str(),
                 url.substr(0, url_end).c_str(), 0) == 0 &&
         fnmatch(pattern.substr(pattern_end).c_str(),
                 url.substr(url_end).c_str(), 0) == 0;
}

// A program name (looked up on PATH) or an absolute program path; never an
// option, never anything a shell would read.
bool IsProgram(std::string_view app) {
  if (app.empty() || app[0] == '-' || HasControlOrSpace(app))
    return false;
  return app.find('/') == std::string_view::npos || app[0] == '/';
}

// The program an entry lets open the target with `with`, or nullopt.
std::optional<std::string> PermittedProgram(
    const JsonValue& entry,
    const std::optional<std::string>& with) {
  const JsonValue& app = entry["app"];
  if (app.IsString()) {
    if (!with || *with == app.AsString())
      return app.AsString();
    return std::nullopt;
  }
  if (app.IsBoolean() && app.AsBoolean())
    return with ? *with : std::string(kDefaultProgram);
  if (!with)
    return std::string(kDefaultProgram);
  return std::nullopt;
}

// Decides `target` against the entries of kind `key` ("url" or "path"):
// the program to start, or an error. `matches(pattern, deny)` matches one
// pattern text.
template <typename Matches>
std::optional<std::string> Decide(const Invocation& inv,
                                  const char* key,
                                  const std::string& target,
                                  const std::optional<std::string>& with,
                                  Matches matches,
                                  std::string* error) {
  const char* what = std::string_view(key) == "url" ? "url" : "path";
  const JsonValue& deny = inv.scope_deny;
  for (size_t i = 0; deny.IsArray() && i < deny.Size(); ++i) {
    if (deny[i][key].IsString() && matches(deny[i][key].AsString(), true)) {
      *error =
          std::string(what) + " not allowed by the opener scope: " + target;
      return std::nullopt;
    }
  }
  bool matched = false;
  const JsonValue& allow = inv.scope_allow;
  for (size_t i = 0; allow.IsArray() && i < allow.Size(); ++i) {
    if (!allow[i][key].IsString() || !matches(allow[i][key].AsString(), false))
      continue;
    matched = true;
    if (auto program = PermittedProgram(allow[i], with)) {
      if (!IsProgram(*program)) {
        *error = "invalid application: " + *program;
        return std::nullopt;
      }
      return program;
    }
  }
  *error =
      matched
          ? "application not allowed by the opener scope: " + with.value_or("")
          : std::string(what) + " not allowed by the opener scope: " + target;
  return std::nullopt;
}

InvokeResult Spawn(const std::string& program, const std::string& argument) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(argument.c_str()), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the child is reaped for us.
  gboolean ok = g_spawn_async(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(
          G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, &error);
  if (!ok) {
    std::string message = "cannot start " + program + ": " +
                          (error ? error->message : "unknown error");
    if (error)
      g_error_free(error);
    return InvokeResult::Error(message);
  }
  return InvokeResult::Ok();
}

// The real path of an existing `path` that the path entries allow, with
// the program to open it with; an error otherwise.
std::optional<std::pair<std::string, std::string>> CheckPath(
    const Invocation& inv,
    const std::string& path,
    const std::optional<std::string>& with,
    std::string* error) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    *error = "path must be absolute: " + path;
    return std::nullopt;
  }
  auto real = ResolveRealPath(path, true, error);
  if (!real)
    return std::nullopt;
  std::string identifier = inv.app ? inv.app->options().identifier : "";
  auto program = Decide(
      inv, "path", path, with,
      [&](const std::string& text, bool deny) {
        auto pattern = PathPattern::Parse(text, identifier);
        return pattern && pattern->Matches(*real, deny);
      },
      error);
  if (!program)
    return std::nullopt;
  struct stat st;
  if (stat(real->c_str(), &st) != 0) {
    *error = "no such file or folder: " + path;
    return std::nullopt;
  }
  return std::make_pair(std::move(*real), std::move(*program));
}

// One reveal in flight: the file manager is asked first; when it cannot
// answer, the folder is opened.
struct Reveal {
  std::string real;
  CommandResponder responder;

  void OpenFolder() {
    std::string folder = real.substr(0, real.rfind('/'));
    responder.Answer(Spawn(kDefaultProgram, folder.empty() ? "/" : folder));
  }

  static void OnBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Reveal*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
      self->OpenFolder();
      delete self;
      return;
    }
    gchar* uri = g_filename_to_uri(self->real.c_str(), nullptr, nullptr);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri ? uri : "");
    g_free(uri);
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kShowItemsTimeoutMs,
                           nullptr, &Reveal::OnShown, self);
    g_object_unref(bus);
  }

  static void OnShown(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Reveal*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                    result, nullptr);
    if (reply) {
      g_variant_unref(reply);
      self->responder.Resolve();
    } else {
      self->OpenFolder();
    }
    delete self;
  }
};

void RegisterOpenerPluginCommands(App& app, OpenerPluginOptions options) {
  CommandRegistry& r = app.commands();
  Add(r, kPlugin, "open_url",
      SyncCommand<std::string, std::optional<std::string>>(
          {"url", "with"},
          [open_with_default = std::move(options.open_url_with_default)](
              const Invocation& inv, std::string url,
              std::optional<std::string> with) {
            if (!IsUrl(url))
              return InvokeResult::Error("invalid url: " + url);
            // Local files go through the path scope of open_path, never
            // around it through a URL pattern.
            if (g_ascii_strncasecmp(url.c_str(), "file:", 5) == 0)
              return InvokeResult::Error("file URLs open through open_path: " +
                                         url);
            std::string error;
            auto program = Decide(
                inv, "url", url, with,
                [&](const std::string& pattern, bool) {
                  return UrlMatches(pattern, url);
                },
                &error);
            if (!program)
              return InvokeResult::Error(error);
            if (!with && *program == kDefaultProgram && open_with_default)
              return open_with_default(url);
            return Spawn(*program, url);
          }));
  Add(r, kPlugin, "open_path",
      SyncCommand<std::string, std::optional<std::string>>(
          {"path", "with"}, [](const Invocation& inv, std::string path,
                               std::optional<std::string> with) {
            std::string error;
            auto checked = CheckPath(inv, path, with, &error);
            if (!checked)
              return InvokeResult::Error(error);
            return Spawn(checked->second, checked->first);
          }));
  Add(r, kPlugin, "reveal_item_in_dir",
      AsyncCommand<std::string>({"path"}, [](const Invocation& inv,
                                             std::string path,
                                             CommandResponder done) {
        if (path.empty() || path[0] != '/' ||
            path.find('\0') != std::string::npos) {
          done.Reject("path must be absolute: " + path);
          return;
        }
        // Only what the path entries allow is shown: a grant without any
        // reaches no path, or a page could probe the whole disk for what
        // exists by telling a shown file from a missing one.
        std::string error;
        auto checked = CheckPath(inv, path, std::nullopt, &error);
        if (!checked) {
          // A refused path answers as a missing one, so that the page
          // cannot learn what exists outside its scope.
          done.Reject("no such file or folder: " + path);
          return;
        }
        auto* reveal = new Reveal{std::move(checked->first), std::move(done)};
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::OnBus, reveal);
      }));
}

}  // namespace
}  // namespace opener_plugin_internal
}  // namespace plugins

void RegisterOpenerPlugin(App& app, OpenerPluginOptions options) {
  plugins::opener_plugin_internal::RegisterOpenerPluginCommands(
      app, std::move(options));
}

}  // namespace webshell
