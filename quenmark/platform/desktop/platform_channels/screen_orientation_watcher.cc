/*
 * Tells listeners when the display turns between landscape and portrait, using GDK's screen
 * signals. Adding the first listener or removing the last queues SyncWatch on the default main
 * context, which connects or disconnects the signals. A signal leads to OnDisplayChanged, which
 * compares a fresh reading with state_ and calls the listeners only on a difference. One mutex
 * guards the list, the state and the screen handle, so listeners can be added and removed from
 * other threads.
 */
#include "quenmark/platform/desktop/platform_channels/screen_orientation_watcher.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "base/singleton.h"

namespace tv {

namespace {

void OnScreenChanged(GdkScreen*, gpointer self) {
  static_cast<ScreenOrientationWatcher*>(self)->OnDisplayChanged();
}

void ShutdownWatcher(ScreenOrientationWatcher* watcher) {
  watcher->Shutdown();
}

}  // namespace

ScreenOrientationWatcher* ScreenOrientationWatcher::GetInstance() {
  // Static storage: a display change or a sync already queued on the main
  // context may still reach the watcher after its scope has ended, so the
  // object itself stays until process exit; the scope's end only empties it.
  static ScreenOrientationWatcher* const watcher = [] {
    static ScreenOrientationWatcher instance;
    base::RegisterScopeSingleton(&instance, &ShutdownWatcher);
    return &instance;
  }();
  return watcher;
}

ScreenOrientationWatcher::ScreenOrientationWatcher() = default;

ScreenOrientationWatcher::~ScreenOrientationWatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.clear();
  if (screen_) {
    g_signal_handler_disconnect(screen_, size_handler_);
    g_signal_handler_disconnect(screen_, monitors_handler_);
    g_object_unref(screen_);
    screen_ = nullptr;
  }
}

uint64_t ScreenOrientationWatcher::AddListener(Listener listener) {
  uint64_t id;
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    // Only the step from none to one needs a sync; a second listener relies on the one the first
    // queued.
    first = listeners_.size() == 1;
  }
  if (first)
    ScheduleSync();
  return id;
}

void ScreenOrientationWatcher::RemoveListener(uint64_t id) {
  Listener removed;  // destroyed outside the lock
  bool last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = listeners_.find(id);
    if (found == listeners_.end())
      return;
    removed = std::move(found->second);
    listeners_.erase(found);
    last = listeners_.empty();
  }
  if (last)
    ScheduleSync();
}

// Empties the list at once but leaves disconnecting to the queued sync. The swapped-out map
// outlives the lock, so listener destructors run without it held.
void ScreenOrientationWatcher::Shutdown() {
  std::map<uint64_t, Listener> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(listeners_);
  }
  ScheduleSync();
}

void ScreenOrientationWatcher::OnDisplayChanged() {
  std::vector<Listener> to_call;
  bool state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = ReadState();
    // One turn can raise both signals: going from 1280x1024 to 1024x1280, the first call stores
    // false and notifies, the second reads false again and stops here.
    if (state == state_)
      return;
    state_ = state;
    for (auto& [id, listener] : listeners_)
      to_call.push_back(listener);
  }
  // Outside the lock: a listener may add or remove listeners.
  for (Listener& listener : to_call)
    listener(state);
}

bool ScreenOrientationWatcher::IsWatching() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screen_ != nullptr;
}

size_t ScreenOrientationWatcher::listener_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.size();
}

// True means landscape, which includes a square display (1024x1024) and the case of no display or
// monitor. Without a primary monitor, monitor 0 decides.
bool ScreenOrientationWatcher::ReadOrientationState() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return true;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor)
    return true;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  return geometry.width >= geometry.height;
}

bool ScreenOrientationWatcher::ReadState() {
  return reader_();
}

void ScreenOrientationWatcher::ScheduleSync() {
  // Queued even on the main context's own thread, so it never runs on a
  // thread that merely happens to be able to acquire the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, &ScreenOrientationWatcher::SyncWatch,
                  this, nullptr);
}

// Goes by the list as it is when this runs, not when it was queued: if a listener is added and
// removed before the first sync, both syncs find nothing to do.
int ScreenOrientationWatcher::SyncWatch(void* self_ptr) {
  auto* self = static_cast<ScreenOrientationWatcher*>(self_ptr);
  std::lock_guard<std::mutex> lock(self->mutex_);
  const bool wanted = !self->listeners_.empty();
  if (wanted && !self->screen_) {
    // A fresh starting state, so a turn that happened while nobody listened is not reported as a
    // change later.
    self->state_ = self->ReadState();
    GdkScreen* screen = gdk_screen_get_default();
    if (screen) {
      // This reference keeps the screen alive until its handlers are disconnected. Without a
      // default screen, screen_ stays null and IsWatching false.
      self->screen_ = g_object_ref(screen);
      self->size_handler_ = g_signal_connect(screen, "size-changed",
                                             G_CALLBACK(OnScreenChanged), self);
      self->monitors_handler_ = g_signal_connect(
          screen, "monitors-changed", G_CALLBACK(OnScreenChanged), self);
    }
  } else if (!wanted && self->screen_) {
    g_signal_handler_disconnect(self->screen_, self->size_handler_);
    g_signal_handler_disconnect(self->screen_, self->monitors_handler_);
    g_object_unref(self->screen_);
    self->screen_ = nullptr;
    self->size_handler_ = 0;
    self->monitors_handler_ = 0;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace tv
