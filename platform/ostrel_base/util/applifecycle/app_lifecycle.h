// Whether the application is in front, in the background or suspended, as
// whoever owns the windows and the session reports it (ReportApp*), and
// listeners told of every change, synchronously on the reporting thread.
// On the desktop the window focus reports front and back (the window-state
// service) and the login manager's sleep signal reports suspend and wake
// (the session monitor).
#pragma once

#include <cstdint>

namespace util::applifecycle {

enum AppLifecycleState : int32_t {
  kAppLifecycleUnknown = 0,  // before InitializeAppLifecycleManager
  kAppLifecycleForeground = 1,
  kAppLifecycleBackground = 2,
  kAppLifecycleSuspended = 3,  // the system sleeps or froze the process
};

class IAppLifecycleListener {
 public:
  virtual ~IAppLifecycleListener() = default;
  // Back in front. `frozen_ms`: how long the application was suspended before
  // (0 when it was not), measured on a clock that runs during system sleep.
  virtual void OnResume(uint64_t frozen_ms) = 0;
  virtual void OnPause() = 0;
  virtual void OnSuspend() {}
};

// Makes the manager; the application starts in the foreground. Later calls do
// nothing.
void InitializeAppLifecycleManager();

// False for null or a listener already added. When Remove returns, the
// listener is not being called and will not be called again (a listener may
// remove itself from inside its callback).
bool AddAppLifecycleListener(IAppLifecycleListener* listener);
bool RemoveAppLifecycleListener(IAppLifecycleListener* listener);

AppLifecycleState GetCurrentAppLifecycleState();

// Reports of the state; each one that changes the state calls the listeners
// on the calling thread (OnResume, OnPause, OnSuspend). A report that repeats
// the state calls nobody. Before InitializeAppLifecycleManager they are
// ignored.
//
// Resume and pause say the application came to the front or went to the
// background. A pause while suspended is only remembered (the listeners
// heard OnSuspend and wait for OnResume); a resume ends a suspension.
void ReportAppResume();
void ReportAppPause();
void ReportAppSuspend();
// The system woke up: a suspension ends with OnResume (the frozen time), and
// when the last report before it said the application was in the
// background, OnPause follows at once. Nothing when not suspended.
void ReportAppWake();

}  // namespace util::applifecycle
