/*
 * Keeps the signed-in account for the process and passes login, logout and loss of authentication
 * on to one listener. The free functions at the end call the single instance, whose three event
 * methods change the record first and then call the listener with the lock still held. A listener
 * that blocks therefore holds up events from other threads.
 */
#include "kevda/platform/Desktop/desktop_account_service.h"

#include <set>
#include <string>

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
  std::lock_guard lock(mutex_);
  if (!account_info_)
    account_info_.emplace();
  // The setters run between Unseal and Seal, which both get this object's address; a setter for
  // another field belongs in the same span.
  account_info_->Unseal(this);
  account_info_->SetUserId(info.GetString("user_id"));
  account_info_->SetToken(info.GetString("token"));
  account_info_->SetIsRegistered(info.GetBoolean("is_registered"));
  account_info_->SetNickname(info.GetString("nickname"));
  account_info_->SetAvatarUrl(info.GetString("avatar_url"));
  account_info_->SetGender(info.GetString("gender"));
  account_info_->SetStatus(info.GetInt32("status"));
  account_info_->Seal(this);
  if (listener_) {
    // The listener gets a copy: a nested event may replace our record.
    AccountInfo copy = *account_info_;
    listener_->OnLoginSucceeded(copy);
  }
}

void DesktopAccountService::Logout() {
  KLOG(6) << "platform logout";
  std::lock_guard lock(mutex_);
  // Cleared before the call below, so a listener that registers itself again from OnLogout is not
  // told of the old login.
  account_info_.reset();
  if (listener_)
    listener_->OnLogout();
}

void DesktopAccountService::Unauthenticated() {
  KLOG(6) << "platform unauthenticated";
  std::lock_guard lock(mutex_);
  if (account_info_) {
    // A login was reported and no logout came since. The record goes, and the listener is told
    // whether or not there was one.
    KLOG(1) << "account_info_ is not null";
    account_info_.reset();
  }
  if (listener_)
    listener_->OnUnauthenticated();
}

void DesktopAccountService::SetListener(PlatformAccountListener* listener) {
  std::lock_guard lock(mutex_);
  listener_ = listener;
  // The replay runs before this returns, so a listener must be able to take a login by the time it
  // registers.
  if (listener_ && account_info_) {
    AccountInfo copy = *account_info_;
    listener_->OnLoginSucceeded(copy);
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
