// Stops reading answers aloud when the user locks the session or the
// computer is about to sleep.
//
// The monitor listens to the login manager on the system bus: the Lock signal
// of the session the process runs in and PrepareForSleep(true) of the
// manager. Unlock and resume stop nothing. Both reactions run on the
// monitor's looper (the main looper) and stop the current read-aloud session
// of the read-aloud model. PrepareForSleep(true) and (false) are also told
// to the application life-cycle manager as a suspension and a wake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace base::variant {
class Variant;
}  // namespace base::variant

namespace base::threading {
class Looper;
}  // namespace base::threading

// What the monitor needs of the read-aloud business model ("kTTS").
class ReadAloudControl {
 public:
  // The id of the current read-aloud session; empty when none is active.
  virtual std::string GetCurrentSessionId() = 0;
  // Stops the session named by the text entry "session_id" of `args`.
  virtual bool InvokeStopPlay(base::variant::Variant* args,
                              base::variant::Variant* result) = 0;

 protected:
  ~ReadAloudControl() = default;
};

// Finds the read-aloud model; null when it does not exist (now). The model's
// subsystem installs its lookup here; until then there is none. Called on the
// main looper.
using ReadAloudLookup = std::function<ReadAloudControl*()>;
void SetReadAloudLookup(ReadAloudLookup lookup);

// Stops the current read-aloud session, if there is one.
void InvokeStopPlay();

class SessionChangeMonitor {
 public:
  struct Options {
    // Empty: the system bus.
    std::string bus_address;
    // The login session to watch for locks; empty: the session of
    // $XDG_SESSION_ID, else the one this process belongs to.
    std::string session_id;
    // Where the set-up, the reactions and the clean-up run; null: the main
    // looper at the time of each post.
    std::shared_ptr<base::threading::Looper> looper;
    int call_timeout_ms = 5000;
  };

  explicit SessionChangeMonitor(Options options);
  // Closes the bus connection (through the looper when it still runs).
  ~SessionChangeMonitor();
  SessionChangeMonitor(const SessionChangeMonitor&) = delete;
  SessionChangeMonitor& operator=(const SessionChangeMonitor&) = delete;

  // Posts the set-up, once in the monitor's life; later calls do nothing,
  // also after Shutdown.
  void Startup();
  // Posts the clean-up; without a set-up it finds nothing to do.
  void Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<bool> started_{false};
};

// The process-wide monitor on the system bus and the main looper.
void KEVDASessionChangeStartup();
void KEVDASessionChangeShutdown();
// The process-wide monitor, which only the tests' peer
// (platform_sessionchange_for_test.h) replaces.
class SessionChangeMonitorSlot {
 private:
  friend class SessionChangeMonitorSlotTestPeer;
  // Replaces the monitor by a new one that has not started, closing the old
  // one's connection (through the main looper when it still runs).
  static void Renew();
};
