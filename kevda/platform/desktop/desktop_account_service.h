// The desktop's account hooks: the application layer reports sign-in,
// sign-out and loss of authentication here; the platform keeps its own sealed
// copy of the account and forwards each event to one listener, the account
// service.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "kevda/framework/interfaces/account_info.h"

namespace base::variant {
class Variant;
}  // namespace base::variant

namespace kevda {

class PlatformAccountListener {
 public:
  virtual ~PlatformAccountListener() = default;
  virtual void OnLoginSucceeded(const AccountInfo& info) = 0;
  virtual void OnLogout() = 0;
  virtual void OnUnauthenticated() = 0;
};

// Fields read from `info`: "user_id", "token", "is_registered", "nickname",
// "avatar_url", "gender", "status".
void PlatformLoginSucceeded(const base::variant::Variant& info);
void PlatformLogout();
void PlatformUnauthenticated();
// The one listener (null removes it). A listener registered while someone is
// signed in is told of that login at once.
void SetPlatformAccountListener(PlatformAccountListener* listener);

// The process-wide holder behind the functions above.
//
// The listener is never called with the lock held: it looks services up,
// and the service registry calls in here (a service registers itself from
// its OnInit) while holding its own locks. Events are queued under the lock
// in the order they happen and told in that order by one thread at a time,
// the one whose event found nobody telling; a caller that finds another
// thread telling leaves its event to that thread and returns. An event the
// listener raises from inside its own call is told at once, within that
// call. A listener hears the events that happened while it was the
// listener; one that is replaced or removed is not called once that returns
// (the removal waits for a call in progress on another thread).
class DesktopAccountService {
 public:
  static DesktopAccountService& Instance();

  void LoginSucceeded(const base::variant::Variant& info);
  void Logout();
  void Unauthenticated();
  void SetListener(PlatformAccountListener* listener);

 private:
  enum class Event { kLogin, kLogout, kUnauthenticated };
  struct Notice {
    Event event;
    // Who hears it: the listener when it happened.
    PlatformAccountListener* listener;
    // A login's record as that event left it (a copy carries no seal).
    std::optional<AccountInfo> info;
  };

  DesktopAccountService() = default;

  // Queues an event for the present listener (none: nobody hears it).
  void QueueLocked(Event event);
  // Tells the queued notices unless another call is telling them already.
  void TellLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable call_ended_;
  std::optional<AccountInfo> account_info_;
  PlatformAccountListener* listener_ = nullptr;
  std::deque<Notice> notices_;
  bool telling_ = false;
  std::thread::id telling_thread_;
  // The listener being called right now, outside the lock.
  PlatformAccountListener* in_call_ = nullptr;
};

}  // namespace kevda
