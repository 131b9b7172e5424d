#include "kevda/platform/desktop/desktop_account_service.h"

#include <set>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "base/variant/variant_util.h"

namespace kevda {

namespace {
// Identifying and personal fields never reach the log in the clear.
const std::set<std::string>& MaskedLoginKeys() {
  // The shell hands the server's login object over as it came, with its
  // own names for the session token and the user id.
  static const std::set<std::string> keys{"token",      "user_id",  "nickname",
                                          "avatar_url", "mv_token", "mv_user"};
  return keys;
}
}  // namespace

DesktopAccountService& DesktopAccountService::Instance() {
  static DesktopAccountService instance;
  return instance;
}

void DesktopAccountService::LoginSucceeded(const base::variant::Variant& info) {
  if (base::log::GetLogLevel() >= 6) {
    KLOG(6) << "platform login info: "
            << base::variant::VariantToStringWithout(&info, MaskedLoginKeys(),
                                                     false);
  }
  std::unique_lock lock(mutex_);
  if (!account_info_)
    account_info_.emplace();
  account_info_->Unseal(this);
  account_info_->SetUserId(info.GetString("user_id"));
  account_info_->SetToken(info.GetString("token"));
  account_info_->SetIsRegistered(info.GetBoolean("is_registered"));
  account_info_->SetNickname(info.GetString("nickname"));
  account_info_->SetAvatarUrl(info.GetString("avatar_url"));
  account_info_->SetGender(info.GetString("gender"));
  account_info_->SetStatus(info.GetInt32("status"));
  account_info_->Seal(this);
  QueueLocked(Event::kLogin);
  TellLocked(lock);
}

void DesktopAccountService::Logout() {
  KLOG(6) << "platform logout";
  std::unique_lock lock(mutex_);
  account_info_.reset();
  QueueLocked(Event::kLogout);
  TellLocked(lock);
}

void DesktopAccountService::Unauthenticated() {
  KLOG(6) << "platform unauthenticated";
  std::unique_lock lock(mutex_);
  if (account_info_) {
    KLOG(1) << "account_info_ is not null";
    account_info_.reset();
  }
  QueueLocked(Event::kUnauthenticated);
  TellLocked(lock);
}

void DesktopAccountService::SetListener(PlatformAccountListener* listener) {
  std::unique_lock lock(mutex_);
  PlatformAccountListener* const previous = listener_;
  listener_ = listener;
  if (listener_ && account_info_)
    notices_.push_back({Event::kLogin, listener_, *account_info_});
  if (previous && previous != listener) {
    // What was queued for it is dropped: its address may be a later
    // listener's once it is gone.
    std::erase_if(notices_,
                  [&](const Notice& n) { return n.listener == previous; });
    // The one that goes may be in a call on another thread: it is not
    // called once this returns, so wait for that call to end. From inside
    // its own call (this thread tells) there is nothing to wait for.
    call_ended_.wait(lock, [&] {
      return in_call_ != previous ||
             telling_thread_ == std::this_thread::get_id();
    });
  }
  TellLocked(lock);
}

void DesktopAccountService::QueueLocked(Event event) {
  if (!listener_)
    return;
  std::optional<AccountInfo> info;
  if (event == Event::kLogin)
    info = *account_info_;
  notices_.push_back({event, listener_, std::move(info)});
}

void DesktopAccountService::TellLocked(std::unique_lock<std::mutex>& lock) {
  const std::thread::id me = std::this_thread::get_id();
  // Another thread is telling: it tells this event too, after the earlier
  // ones.
  if (telling_ && telling_thread_ != me)
    return;
  // From inside the listener's own call the event is told at once, as the
  // listener raised it.
  const bool outermost = !telling_;
  telling_ = true;
  telling_thread_ = me;
  while (!notices_.empty()) {
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    // A listener replaced since the event hears nothing more.
    if (notice.listener != listener_)
      continue;
    PlatformAccountListener* const outer_call = in_call_;
    in_call_ = notice.listener;
    lock.unlock();
    switch (notice.event) {
      case Event::kLogin:
        notice.listener->OnLoginSucceeded(*notice.info);
        break;
      case Event::kLogout:
        notice.listener->OnLogout();
        break;
      case Event::kUnauthenticated:
        notice.listener->OnUnauthenticated();
        break;
    }
    lock.lock();
    in_call_ = outer_call;
    call_ended_.notify_all();
  }
  if (outermost) {
    telling_ = false;
    telling_thread_ = std::thread::id();
  }
}

void PlatformLoginSucceeded(const base::variant::Variant& info) {
  DesktopAccountService::Instance().LoginSucceeded(info);
}

void PlatformLogout() {
  DesktopAccountService::Instance().Logout();
}

void PlatformUnauthenticated() {
  DesktopAccountService::Instance().Unauthenticated();
}

void SetPlatformAccountListener(PlatformAccountListener* listener) {
  DesktopAccountService::Instance().SetListener(listener);
}

}  // namespace kevda
