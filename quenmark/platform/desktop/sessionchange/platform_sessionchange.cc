/*
 * Pauses reading aloud when the user's login session is locked or the machine goes to sleep, and
 * reports sleep and waking to the application life cycle. Startup posts SetUp to a looper, which
 * opens the bus link, finds the session's object path, installs one signal handler and then
 * subscribes to the signals. The handler does no work itself but posts it back to the looper.
 * State is shared between the monitor and its posted tasks, so it can outlive the monitor until
 * CleanUp has run. One monitor for the process is created on first use.
 */
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/variant/variant.h"
#include "kevda/platform/desktop/geoclue/bus_link.h"
#include "util/applifecycle/app_lifecycle.h"

using base::threading::Looper;
using base::threading::LooperThread;
using kevda::desktop::BusLink;
using kevda::desktop::BusSignal;

namespace {

constexpr char kLoginService[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";

// Guards the function object that Lookup() returns; both users of Lookup() hold it.
std::mutex g_lookup_mutex;

// Created on first use and never destroyed, so it stays usable while other static objects are torn
// down.
ReadAloudLookup& Lookup() {
  static auto* lookup = new ReadAloudLookup;
  return *lookup;
}

}  // namespace

void SetReadAloudLookup(ReadAloudLookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookup_mutex);
  Lookup() = std::move(lookup);
}

void InvokeStopPlay() {
  ReadAloudLookup lookup;
  {
    // Only the copy is made under the lock. The lookup runs outside it, so it may itself call
    // SetReadAloudLookup without blocking on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    lookup = Lookup();
  }
  // An unset lookup and one that returns null end the same way: a log line and nothing paused.
  ReadAloudControl* tts = lookup ? lookup() : nullptr;
  if (tts == nullptr) {
    KLOG(3) << "TTSBizModel not available";
    return;
  }
  std::string session_id = tts->GetCurrentSessionId();
  if (session_id.empty()) {
    KLOG(6) << "No active TTS session to stop";
    return;
  }
  KLOG(6) << "Pausing TTS session: " << session_id;
  // The arguments are a map with the single entry "session_id"; the result is not looked at.
  base::variant::VariantMap entries;
  entries.emplace_back("session_id", base::variant::Variant(session_id));
  base::variant::Variant args(std::move(entries));
  base::variant::Variant result;
  tts->InvokeStopPlay(&args, &result);
}

struct SessionChangeMonitor::State : std::enable_shared_from_this<State> {
  Options options;
  // Touched only on the looper.
  std::unique_ptr<BusLink> link;
  // Empty when no login session was found; then no Lock match is added, and sleep is still
  // watched.
  std::string session_path;

  // Asked anew at each call, and null when neither the options nor the main thread supply a
  // looper.
  std::shared_ptr<Looper> GetLooper() const {
    return options.looper ? options.looper : LooperThread::MainLooper();
  }

  // On false the task is destroyed without having run.
  bool Post(const base::Location& from, base::OnceClosure task) {
    auto looper = GetLooper();
    if (!looper) {
      KLOG(3) << "session monitor: no looper to run on";
      return false;
    }
    looper->PostTask(from, std::move(task));
    return true;
  }

  // Takes the session id from the options, then from XDG_SESSION_ID, and with neither asks the
  // login service which session this process belongs to. The reply is an object path: id "2" gives
  // "/org/freedesktop/login1/session/_32". Needs an open link, and returns an empty string on
  // failure.
  std::string FindSessionPath() {
    std::string id = options.session_id;
    if (id.empty()) {
      const char* env = ::getenv("XDG_SESSION_ID");
      id = env != nullptr ? env : "";
    }
    std::string error;
    kevda::desktop::GVariantPtr reply =
        id.empty()
            ? link->Call(kLoginService, kLoginPath, kManagerInterface,
                         "GetSessionByPID",
                         g_variant_new("(u)", static_cast<guint32>(::getpid())),
                         options.call_timeout_ms, nullptr, &error)
            : link->Call(kLoginService, kLoginPath, kManagerInterface,
                         "GetSession", g_variant_new("(s)", id.c_str()),
                         options.call_timeout_ms, nullptr, &error);
    // The type is checked first because g_variant_get requires a value that matches its format
    // string.
    if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(o)"))) {
      KLOG(3) << "session monitor: no login session, locks go unnoticed: "
              << error;
      return {};
    }
    // "&o" lends a pointer into reply; the returned std::string copies the text before reply is
    // released.
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
  }

  void SetUp() {
    // An existing link means the set-up was done, so a second run changes nothing. A failed open
    // leaves link null.
    if (link) {
      return;
    }
    std::string error;
    link = BusLink::Open(options.bus_address, &error);
    if (!link) {
      KLOG(3) << "session monitor: system bus unavailable: " << error;
      return;
    }
    session_path = FindSessionPath();

    // The link belongs to this state and holds the handler, so a strong pointer in the handler
    // would form a cycle and keep both alive.
    std::weak_ptr<State> weak = weak_from_this();
    // The handler compares against its own copy, since session_path may be touched only on the
    // looper.
    const std::string watched_session = session_path;
    link->SetSignalHandler([weak, watched_session](const BusSignal& signal) {
      auto self = weak.lock();
      if (!self)
        return;
      // Lock signals carry the path of the session they concern, so those of other sessions are
      // passed over.
      if (signal.interface == kSessionInterface && signal.member == "Lock" &&
          !watched_session.empty() && signal.path == watched_session) {
        // The task holds only a weak pointer: if the state is gone by the time it runs, nothing is
        // paused.
        self->Post(FROM_HERE, [weak] {
          if (weak.lock()) {
            KLOG(6) << "WTS_SESSION_LOCK";
            InvokeStopPlay();
          }
        });
      } else if (signal.interface == kManagerInterface &&
                 signal.member == "PrepareForSleep" &&
                 signal.path == kLoginPath &&
                 g_variant_is_of_type(signal.body.get(),
                                      G_VARIANT_TYPE("(b)"))) {
        // Must be gboolean, which is an int: g_variant_get writes that many bytes, more than a C++
        // bool usually has.
        gboolean before_sleep = FALSE;
        g_variant_get(signal.body.get(), "(b)", &before_sleep);
        // The sleep is also the application's suspension: its listeners
        // (the long connection, the chat streams, the core configuration)
        // hear it go and come back through the life-cycle manager.
        if (before_sleep) {
          self->Post(FROM_HERE, [weak] {
            if (weak.lock()) {
              util::applifecycle::ReportAppSuspend();
              InvokeStopPlay();
            }
          });
        } else {
          // Waking is only reported; playback paused before the sleep is not resumed here.
          self->Post(FROM_HERE, [weak] {
            if (weak.lock())
              util::applifecycle::ReportAppWake();
          });
        }
      }
    });

    // Subscribed after the handler is in place, so that the first signal delivered finds it. A
    // failure here is logged and the lock subscription is still tried.
    if (!link->AddMatch(std::string("type='signal',sender='") + kLoginService +
                            "',interface='" + kManagerInterface +
                            "',member='PrepareForSleep',path='" + kLoginPath +
                            "'",
                        options.call_timeout_ms, &error)) {
      KLOG(3) << "session monitor: sleep notifications unavailable: " << error;
    }
    if (!session_path.empty() &&
        !link->AddMatch(std::string("type='signal',sender='") + kLoginService +
                            "',interface='" + kSessionInterface +
                            "',member='Lock',path='" + session_path + "'",
                        options.call_timeout_ms, &error)) {
      KLOG(3) << "session monitor: lock notifications unavailable: " << error;
    }
  }

  // Runs on the looper, or directly from the destructor. With link null again, SetUp would no
  // longer return early.
  void CleanUp() {
    link.reset();
    session_path.clear();
  }
};

// State must be owned by a shared_ptr, because SetUp calls weak_from_this().
SessionChangeMonitor::SessionChangeMonitor(Options options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

SessionChangeMonitor::~SessionChangeMonitor() {
  // The connection belongs to the looper's thread; when the looper is gone
  // the task is dropped here and the state goes with it.
  auto state = std::move(state_);
  auto looper = state->GetLooper();
  if (looper && !looper->IsCurrent()) {
    // The captured copy keeps the state alive until the looper has run CleanUp.
    looper->PostTask(FROM_HERE, [state] { state->CleanUp(); });
  } else {
    state->CleanUp();
  }
}

void SessionChangeMonitor::Startup() {
  // exchange lets just one of several concurrent callers through, so SetUp is posted once.
  if (started_.exchange(true)) {
    return;
  }
  // Tasks capture the state and not this, so the monitor may be destroyed before they run.
  auto state = state_;
  state->Post(FROM_HERE, [state] { state->SetUp(); });
  KLOG(6) << "success";
}

// Returns before the clean-up has happened, unless the looper gets to the task first.
void SessionChangeMonitor::Shutdown() {
  auto state = state_;
  state->Post(FROM_HERE, [state] { state->CleanUp(); });
}

namespace {

// Guards the pointer held in g_process_monitor, not the monitor itself.
std::mutex g_process_monitor_mutex;
// Lives until the process ends, like the login session it watches (tests
// replace it).
std::shared_ptr<SessionChangeMonitor>* g_process_monitor =
    new std::shared_ptr<SessionChangeMonitor>();

std::shared_ptr<SessionChangeMonitor> ProcessMonitor() {
  std::lock_guard<std::mutex> lock(g_process_monitor_mutex);
  if (!*g_process_monitor) {
    *g_process_monitor =
        std::make_shared<SessionChangeMonitor>(SessionChangeMonitor::Options{});
  }
  // The caller gets its own reference, so a Renew() on another thread cannot destroy the monitor
  // during the call.
  return *g_process_monitor;
}

}  // namespace

void KEVDASessionChangeStartup() {
  ProcessMonitor()->Startup();
}

void KEVDASessionChangeShutdown() {
  ProcessMonitor()->Shutdown();
}

void SessionChangeMonitorSlot::Renew() {
  std::shared_ptr<SessionChangeMonitor> old;
  {
    std::lock_guard<std::mutex> lock(g_process_monitor_mutex);
    // Moving leaves the slot null, and the next ProcessMonitor() call then creates a fresh monitor
    // that can be started again.
    old = std::move(*g_process_monitor);
  }
  // Goes here, outside the lock.
}
