/*
 * Watches the login manager for this session's Lock and Unlock signals and passes them to
 * registered observers. The first observer starts a listener thread with its own GLib context and
 * bus connection; removing the last one quits its loop and joins it. Signals go from OnSignal to
 * Dispatch, which posts to the observer's looper or, without one, calls the handler on the
 * listener thread. Both routes check that the registration is still current just before calling.
 */
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "util/system/system.h"

namespace util::system {
namespace {

constexpr char kLoginService[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
// Removing the last observer joins the listener thread, so during start-up it can wait out both
// the session lookup and the ping, up to 2 x 3 s, besides the time to connect.
constexpr int kCallTimeoutMs = 3000;

}  // namespace

// Observers live here; the bus connection lives on `thread`, which runs its
// own GLib main context while there are observers.
struct SystemMessageWindow::Impl : std::enable_shared_from_this<Impl> {
  struct Observer {
    // Tells a registration from a later one under the same owner and kind.
    uint64_t id = 0;
    // The looper of the thread that added the observer; null sends its calls to the window's
    // thread.
    std::shared_ptr<base::threading::Looper> looper;
    Handler handler;
  };
  using Key = std::pair<const void*, uint32_t>;

  // Never take `calling` while holding this: Dispatch holds `calling` when IsCurrent locks
  // `mutex`, so the reverse order could deadlock.
  mutable std::mutex mutex;
  std::map<Key, Observer> observers;
  uint64_t next_id = 1;
  // Held while a handler runs on the window's thread, so that a removal from
  // another thread returns only once that call is over.
  std::recursive_mutex calling;

  // Listener thread state, guarded by `mutex`.
  std::thread thread;
  // `context` and `loop` are set and cleared together; a non-null `loop` means a listener has been
  // started and not yet told to quit.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Atomic because the listener writes it and IsListening reads it without the mutex.
  std::atomic<bool> listening{false};

  // The thread's closure holds a reference to this object, so the destructor cannot run while
  // Listen does. Destroying a std::thread that is still joinable would terminate the process,
  // hence the detach.
  ~Impl() {
    StopListening();
    // Only when the last reference went on the window's own thread, which
    // is ending anyway.
    if (thread.joinable())
      thread.detach();
  }

  void Add(const void* owner, uint32_t kind, Handler handler) {
    // Joined only after the lock is released, since the old thread may itself need `mutex` to
    // finish.
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Observer& o = observers[{owner, kind}];
      o.id = next_id++;
      o.looper = base::threading::LooperThread::CurrentLooper();
      o.handler = std::move(handler);
      if (loop == nullptr)
        StartLocked(&finished);
    }
    if (finished.joinable()) {
      // True when a handler on the window's thread removed the last observer and then added one: a
      // thread cannot join itself.
      if (finished.get_id() == std::this_thread::get_id())
        finished.detach();
      else
        finished.join();
    }
  }

  // Erasing comes before waiting. On the window's thread, a call not yet checked then fails
  // IsCurrent, while one already past the check holds `calling` until its handler returns. The
  // mutex is recursive so that a handler can remove observers itself without blocking on its own
  // call.
  template <typename Pred>
  void RemoveIf(Pred pred) {
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = observers.begin(); it != observers.end();) {
        it = pred(it->first) ? observers.erase(it) : std::next(it);
      }
      stop = observers.empty();
    }
    // Waits for a handler running on the window's thread right now.
    { std::lock_guard<std::recursive_mutex> wait(calling); }
    if (stop)
      StopListening();
  }

  // Starts the listener thread. A thread that stopped itself from one of its
  // own handlers is handed back in `finished` to be joined outside the lock.
  void StartLocked(std::thread* finished) {
    // Assigning to a joinable std::thread terminates the process, so the old one is moved out
    // first.
    if (thread.joinable())
      *finished = std::move(thread);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // The references for the thread are taken before it starts, because QuitLocked may drop the
    // object's own before the thread first runs.
    thread = std::thread([self = shared_from_this(),
                          context = g_main_context_ref(context),
                          loop = g_main_loop_ref(loop)] {
      self->Listen(context, loop);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
  }

  // May be called repeatedly: with `loop` already null there is nothing to quit. Called on the
  // listener thread, it leaves `thread` joinable, for a later start or the destructor to deal
  // with.
  void StopListening() {
    std::thread to_join;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (loop != nullptr)
        QuitLocked();
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        to_join = std::move(thread);
    }
    if (to_join.joinable())
      to_join.join();
  }

  void QuitLocked() {
    {  // An idle source quits the loop even when it has not started running.
      // g_main_loop_run marks the loop as running, so a direct quit made before it would be lost
      // and the join would never end. The source waits in the context instead, holding its own
      // reference to the loop until it is destroyed.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop),
          reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
      g_source_attach(quit, context);
      g_source_unref(quit);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
      loop = nullptr;
      context = nullptr;
    }
  }

  // Asks by session id when the environment has one, else by process id. An empty result means no
  // session was found, and Listen then subscribes to nothing.
  static std::string SessionPath(GDBusConnection* bus) {
    const char* id = ::getenv("XDG_SESSION_ID");
    GError* error = nullptr;
    GVariant* reply =
        id != nullptr && *id != '\0'
            ? g_dbus_connection_call_sync(
                  bus, kLoginService, kLoginPath, kManagerInterface,
                  "GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"),
                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error)
            : g_dbus_connection_call_sync(
                  bus, kLoginService, kLoginPath, kManagerInterface,
                  "GetSessionByPID",
                  g_variant_new("(u)", static_cast<guint32>(::getpid())),
                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                  nullptr, &error);
    if (reply == nullptr) {
      KLOG(3) << "system message window: no login session, screen locks go "
                 "unnoticed: "
              << (error != nullptr ? error->message : "");
      if (error != nullptr)
        g_error_free(error);
      return {};
    }
    const gchar* path = nullptr;
    // "&o" lends a pointer into `reply`, so the path is copied before the unref.
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
  }

  // Opens a private connection, not the shared one of g_bus_get_sync, because Listen closes it
  // when it ends. The caller owns the result, which is null on failure.
  static GDBusConnection* ConnectSystemBus() {
    GError* error = nullptr;
    gchar* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(
              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus == nullptr) {
      KLOG(3) << "system message window: system bus unavailable: "
              << (error != nullptr ? error->message : "");
    }
    if (error != nullptr)
      g_error_free(error);
    return bus;
  }

  // Runs on the listener thread. `data` is a plain pointer, valid because the thread's closure
  // keeps the Impl alive until Listen has returned. The subscription names no member, so other
  // signals of the session arrive here too and are ignored.
  static void OnSignal(GDBusConnection*,
                       const gchar*,
                       const gchar*,
                       const gchar*,
                       const gchar* member,
                       GVariant*,
                       gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name = member;
    if (name == "Lock")
      self->Dispatch(kScreenLocked);
    else if (name == "Unlock")
      self->Dispatch(kScreenUnlocked);
  }

  void Listen(GMainContext* ctx, GMainLoop* main_loop) {
    // Must precede the subscription: GDBus delivers signals to the context that is the thread's
    // default when subscribing.
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = ConnectSystemBus();
    guint subscription = 0;
    if (bus != nullptr) {
      const std::string path = SessionPath(bus);
      if (!path.empty()) {
        subscription = g_dbus_connection_signal_subscribe(
            bus, kLoginService, kSessionInterface, nullptr, path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal, this, nullptr);
        // The subscription's match rule reaches the bus before any later
        // message of ours; a ping makes sure it has been applied.
        GVariant* pong = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (pong != nullptr)
          g_variant_unref(pong);
        listening = true;
      }
    }
    // Runs even without a bus or session, so stopping works the same way in every case;
    // `listening` just stays false.
    g_main_loop_run(main_loop);
    listening = false;
    if (bus != nullptr) {
      if (subscription != 0)
        g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Lets the callbacks of the closed connection finish before the context
    // goes.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }

  void Dispatch(uint32_t kind) {
    // Observers are copied so that no handler runs under `mutex`; a handler can therefore add or
    // remove observers.
    std::vector<Observer> targets;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [key, observer] : observers) {
        if (key.second == kind)
          targets.push_back(observer);
      }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    for (auto& o : targets) {
      if (o.looper) {
        // The registration is checked when the task runs, not when it is posted, so one removed or
        // replaced in between is skipped. The weak pointer lets a task that outlives the window do
        // nothing.
        o.looper->PostTask(FROM_HERE, [weak, o, kind] {
          if (auto self = weak.lock(); self && self->IsCurrent(o, kind))
            o.handler(0, 0);
        });
        continue;
      }
      std::lock_guard<std::recursive_mutex> call(calling);
      if (IsCurrent(o, kind))
        o.handler(0, 0);
    }
  }

  // True while `o` is still the registered observer (not removed or
  // replaced).
  bool IsCurrent(const Observer& o, uint32_t kind) const {
    // If a handler with id 4 is replaced, the new one gets a higher id, so a pending copy with id
    // 4 finds no match.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, observer] : observers) {
      if (key.second == kind && observer.id == o.id)
        return true;
    }
    return false;
  }
};

SystemMessageWindow::SystemMessageWindow() : impl_(std::make_shared<Impl>()) {}

// The listener thread holds its own reference to the Impl, so dropping `impl_` alone would leave
// the thread running.
SystemMessageWindow::~SystemMessageWindow() {
  impl_->StopListening();
}

void SystemMessageWindow::AddObserver(const void* owner,
                                      uint32_t kind,
                                      Handler handler) {
  // An empty handler is ignored and leaves an existing registration in place.
  if (!handler)
    return;
  impl_->Add(owner, kind, std::move(handler));
}

void SystemMessageWindow::RemoveObserver(const void* owner, uint32_t kind) {
  impl_->RemoveIf([&](const Impl::Key& key) {
    return key == Impl::Key{owner, kind};
  });
}

void SystemMessageWindow::RemoveObservers(const void* owner) {
  impl_->RemoveIf([&](const Impl::Key& key) { return key.first == owner; });
}

bool SystemMessageWindow::IsListening() const {
  return impl_->listening;
}

SystemMessageWindow* GetSystemMessageWindow() {
  // Built on the first call and destroyed at normal exit, which stops and joins a listener still
  // running.
  static SystemMessageWindow window;
  return &window;
}

}  // namespace util::system
