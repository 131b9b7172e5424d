// The desktop's account hooks: the application layer reports sign-in,
// sign-out and loss of authentication here; the platform keeps its own sealed
// copy of the account and forwards each event to one listener, the account
// service.
#pragma once

#include <mutex>
#include <optional>

#include "kevda/services/core/account/account_info.h"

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

// The process-wide holder behind the functions above. Events and listener
// changes are serialised by one recursive lock that is also held while the
// listener runs, so a listener that unregisters (on any thread) is never
// called afterwards; the listener may call back into the hooks.
class DesktopAccountService {
 public:
  static DesktopAccountService& Instance();

  void LoginSucceeded(const base::variant::Variant& info);
  void Logout();
  void Unauthenticated();
  void SetListener(PlatformAccountListener* listener);

 private:
  DesktopAccountService() = default;

  std::recursive_mutex mutex_;
  std::optional<AccountInfo> account_info_;
  PlatformAccountListener* listener_ = nullptr;
};

}  // namespace kevda
