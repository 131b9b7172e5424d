// The process's view of the desktop it runs on: the user's language, a
// debugger's presence, opening an address with the user's default handler,
// ending the process, and system events (screen lock) delivered to observers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util::system {

// The user's language as a BCP 47 tag ("zh-HK", "en-US", "sr-Latn-RS"), from
// the locale environment in the order the C library reads it for messages:
// LC_ALL, LC_MESSAGES, LANG. The first variable that names a usable locale
// wins; "C", "POSIX" or no usable locale gives "en-US", the language the
// programs of such a locale speak.
std::string GetSystemLanguage();

// True while a tracer (a debugger, strace) is attached to this process.
bool IsDebuggerConnected();

// Hands `address` to the user's default handler for its scheme, off the
// calling thread. Only absolute http, https and mailto addresses are opened:
// anything else (files, desktop entries, custom schemes) could start a
// program of the caller's choosing and is refused. `done` (may be empty)
// learns whether a handler was started; it runs on the calling thread's
// looper, or on the thread that did the work when the caller has none.
void Open(const std::string& address, std::function<void(bool)> done);

// True for the addresses Open hands to a handler (absolute http and https
// with a host, mailto with a recipient, no control characters); callers that
// must answer at once whether an address will be opened ask this.
bool IsOpenable(const std::string& address);

// Ends the process at once with `exit_code`: no exit handlers, no static
// destructors, no further code of this process runs.
[[noreturn]] void Terminate(int exit_code);

// Kinds of system events an observer can watch.
enum SystemMessageKind : uint32_t {
  kScreenLocked = 1,
  kScreenUnlocked = 3,
};

// Delivers system events to observers, grouped by owner. Lock and unlock
// come from the login manager's Lock and Unlock signals of this process's
// session on the system bus; the window listens, on a thread of its own, only
// while it has observers.
class SystemMessageWindow {
 public:
  // The two message parameters; for lock and unlock both are 0.
  using Handler = std::function<void(uint64_t wparam, int64_t lparam)>;

  SystemMessageWindow();
  ~SystemMessageWindow();
  SystemMessageWindow(const SystemMessageWindow&) = delete;
  SystemMessageWindow& operator=(const SystemMessageWindow&) = delete;

  // Adds (or replaces) the handler of `owner` for `kind`. The handler runs on
  // the looper of the thread that added it, or on the window's thread when
  // that thread has no looper; it never runs after its removal returned.
  void AddObserver(const void* owner, uint32_t kind, Handler handler);
  // Removes the handler of `owner` for `kind`; nothing when there is none.
  void RemoveObserver(const void* owner, uint32_t kind);
  // Removes every handler of `owner`.
  void RemoveObservers(const void* owner);

  // True once the lock signals of this session are subscribed; false
  // without observers, without a system bus or without a login session.
  bool IsListening() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide system message window.
SystemMessageWindow* GetSystemMessageWindow();

}  // namespace util::system
