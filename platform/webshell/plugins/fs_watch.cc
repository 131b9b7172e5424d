/*
 * Turns GIO file monitor events into calls of one page callback. Add starts a monitor on a path
 * and, for a recursive watch, on the folders below it; OnChanged maps each event to a type name
 * and hands it to Report, which drops paths outside the scope. Without a delay an event goes to
 * the page at once as an object; with one, events gather in `pending` and OnFlush sends them as an
 * array. GLib holds raw pointers to the Impl for its signals and timer, so the destructor must
 * undo both.
 */
#include "webshell/plugins/fs_watch.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;

// Monitors one watch may hold; a tree larger than this is watched in part.
constexpr size_t kMaxMonitors = 1024;

// Gives an empty string for a null file or one with no local path; Report and MaybeDescend both
// skip empty paths.
std::string PathOf(GFile* file) {
  if (!file)
    return {};
  char* path = g_file_get_path(file);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

}  // namespace

// Its address is handed to GLib as callback data, so an Impl must not move while it lives; FsWatch
// keeps it on the heap.
struct FsWatch::Impl {
  App* app = nullptr;
  std::string webview_label;
  // The document load that asked for the watch: its callback number means
  // nothing in a later document of the web view.
  uint64_t page_load = 0;
  uint32_t callback = 0;
  // Unset means no batching. A value of 0 still batches, with a flush from the main loop.
  std::optional<uint32_t> delay_ms;
  bool recursive = false;
  PathScope scope;
  std::vector<GFileMonitor*> monitors;
  // Paths that already have a monitor, so a folder met twice, by a tree walk and by its own create
  // event, is monitored once.
  std::set<std::string> watched;
  JsonValue pending{base::json::kJsonArray};
  // Id of the running batch timer, or 0 when none is running.
  guint flush_source = 0;

  Impl(PathScope s) : scope(std::move(s)) {}

  // The timer and the signal handlers carry `this`, so they are detached before the members go;
  // each monitor is then cancelled and the reference owned here released.
  ~Impl() {
    if (flush_source)
      g_source_remove(flush_source);
    for (GFileMonitor* monitor : monitors) {
      g_signal_handlers_disconnect_by_data(monitor, this);
      g_file_monitor_cancel(monitor);
      g_object_unref(monitor);
    }
  }

  // A path already watched succeeds without using a slot, even at the limit. `error` may be null,
  // as it is for folders found by walking.
  bool Monitor(const std::string& path, bool directory, std::string* error) {
    if (watched.count(path))
      return true;
    if (monitors.size() >= kMaxMonitors) {
      if (error)
        *error = "too many watched folders";
      return false;
    }
    GFile* file = g_file_new_for_path(path.c_str());
    GError* gerror = nullptr;
    // WATCH_MOVES makes GIO report renames and moves as such, which OnChanged relies on, instead
    // of as a delete and a create.
    GFileMonitor* monitor =
        directory ? g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES,
                                             nullptr, &gerror)
                  : g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES,
                                        nullptr, &gerror);
    g_object_unref(file);
    if (!monitor) {
      if (error)
        *error = std::string("cannot watch: ") +
                 (gerror ? gerror->message : "unknown error");
      if (gerror)
        g_error_free(gerror);
      return false;
    }
    g_signal_connect(monitor, "changed", G_CALLBACK(&Impl::OnChanged), this);
    monitors.push_back(monitor);
    watched.insert(path);
    return true;
  }

  // The folders below `root` that the scope allows, without following
  // links.
  void MonitorTree(const std::string& root) {
    // The walk does not visit `root` itself, so callers monitor it first. Errors go to `ec` and
    // end the walk without an exception.
    std::error_code ec;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory looks through a link to its target, so links need the second test.
      if (!it->is_directory(ec) || it->is_symlink(ec))
        continue;
      std::string path = it->path().string();
      if (!scope.Allows(path)) {
        // Prunes the whole subtree: a folder the scope refuses also hides allowed folders beneath
        // it.
        it.disable_recursion_pending();
        continue;
      }
      // Any failure ends the walk, the monitor limit included; folders already added stay watched.
      if (!Monitor(path, true, nullptr))
        return;
    }
  }

  // Each path is filtered on its own, so a rename from an allowed folder to a refused one arrives
  // with just the old path, and an event with no path left is not sent.
  void Report(const char* type, std::vector<std::string> paths) {
    JsonValue list(base::json::kJsonArray);
    for (auto& path : paths) {
      if (!path.empty() && scope.Allows(path))
        list.AddaJsonObject(JsonValue(std::move(path)));
    }
    if (list.Size() == 0)
      return;
    JsonValue event(base::json::kJsonObject);
    event.SetJsonObject("type", JsonValue(type));
    event.SetJsonObject("paths", std::move(list));
    if (!delay_ms) {
      app->CallPageCallback(webview_label, page_load, callback, event);
      return;
    }
    // Repeats of one event within a batch are one event.
    std::string text = event.ToCompactString();
    for (size_t i = 0; i < pending.Size(); ++i) {
      if (pending[i].ToCompactString() == text)
        return;
    }
    pending.AddaJsonObject(std::move(event));
    // Only the first event of a batch starts the timer; later ones do not push it back. With a
    // delay of 200, events at 0, 50 and 150 ms all go out in the flush due at about 200 ms.
    if (!flush_source)
      flush_source = g_timeout_add(*delay_ms, &Impl::OnFlush, this);
  }

  static gboolean OnFlush(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared for the destructor not
    // to remove it again and for Report to start a new timer.
    self->flush_source = 0;
    JsonValue batch = std::move(self->pending);
    // A moved-from value is not relied on to be an empty array, so the next batch gets a new one.
    self->pending = JsonValue(base::json::kJsonArray);
    if (batch.Size() > 0)
      self->app->CallPageCallback(self->webview_label, self->page_load,
                                  self->callback, batch);
    return G_SOURCE_REMOVE;
  }

  static void OnChanged(GFileMonitor*,
                        GFile* file,
                        GFile* other,
                        GFileMonitorEvent kind,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string path = PathOf(file);
    switch (kind) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
        self->Report("create", {path});
        self->MaybeDescend(path);
        break;
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
        self->Report("modify", {path});
        break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
        self->Report("remove", {path});
        break;
      case G_FILE_MONITOR_EVENT_RENAMED:
      case G_FILE_MONITOR_EVENT_MOVED: {
        std::string to = PathOf(other);
        self->Report("rename", {path, to});
        self->MaybeDescend(to);
        break;
      }
      // Other kinds, such as the hint that a run of changes is done and unmount notices, are not
      // passed on.
      default:
        break;
    }
  }

  // A folder made inside a recursive watch is watched as well.
  void MaybeDescend(const std::string& path) {
    if (!recursive || path.empty() || !scope.Allows(path))
      return;
    struct stat st;
    // lstat, so that a new link to a folder is not followed, as in MonitorTree.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return;
    // The new folder may already have children by the time its event arrives, so what is below it
    // is walked too.
    if (Monitor(path, true, nullptr))
      MonitorTree(path);
  }
};

FsWatch::FsWatch(App* app,
                 std::string webview_label,
                 uint32_t callback,
                 std::optional<uint32_t> delay_ms,
                 bool recursive,
                 PathScope scope)
    : impl_(std::make_unique<Impl>(std::move(scope))) {
  impl_->app = app;
  impl_->webview_label = std::move(webview_label);
  // Made while the page's watch command runs, so the document the web view
  // shows now is the one that asked.
  impl_->page_load = app ? app->PageLoad(impl_->webview_label) : 0;
  impl_->callback = callback;
  impl_->delay_ms = delay_ms;
  impl_->recursive = recursive;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
FsWatch::~FsWatch() = default;

// `error` must not be null. Only a failure on `real_path` itself is reported; folders below it
// that could not be watched leave the result true.
bool FsWatch::Add(const std::string& real_path, std::string* error) {
  struct stat st;
  if (stat(real_path.c_str(), &st) != 0) {
    *error = "no such file or folder";
    return false;
  }
  bool directory = S_ISDIR(st.st_mode);
  if (!impl_->Monitor(real_path, directory, error))
    return false;
  if (directory && impl_->recursive)
    impl_->MonitorTree(real_path);
  return true;
}

}  // namespace webshell::plugins
