#include "kevda/framework/interfaces/account_info.h"

#include "base/log/log_writer.h"
#include "base/variant/variant.h"

namespace kevda {

AccountInfo::AccountInfo(const AccountInfo& other)
    : user_id_(other.user_id_),
      token_(other.token_),
      is_registered_(other.is_registered_),
      nickname_(other.nickname_),
      avatar_url_(other.avatar_url_),
      gender_(other.gender_),
      status_(other.status_) {}

AccountInfo& AccountInfo::operator=(const AccountInfo& other) {
  if (this == &other || !EnsureNotSealed())
    return *this;
  user_id_ = other.user_id_;
  token_ = other.token_;
  is_registered_ = other.is_registered_;
  nickname_ = other.nickname_;
  avatar_url_ = other.avatar_url_;
  gender_ = other.gender_;
  status_ = other.status_;
  return *this;
}

void AccountInfo::SetUserId(const std::string& value) {
  if (EnsureNotSealed())
    user_id_ = value;
}

void AccountInfo::SetToken(const std::string& value) {
  if (EnsureNotSealed())
    token_ = value;
}

void AccountInfo::SetIsRegistered(bool value) {
  if (EnsureNotSealed())
    is_registered_ = value;
}

void AccountInfo::SetNickname(const std::string& value) {
  if (EnsureNotSealed())
    nickname_ = value;
}

void AccountInfo::SetAvatarUrl(const std::string& value) {
  if (EnsureNotSealed())
    avatar_url_ = value;
}

void AccountInfo::SetGender(const std::string& value) {
  if (EnsureNotSealed())
    gender_ = value;
}

bool AccountInfo::SetStatus(int32_t value) {
  if (!EnsureNotSealed())
    return false;
  status_ = value;
  return true;
}

void AccountInfo::UpdateFromVariant(const base::variant::Variant& info) {
  if (!EnsureNotSealed())
    return;
  SetUserId(info.GetString("user_id"));
  SetToken(info.GetString("token"));
  SetIsRegistered(info.GetBoolean("is_registered"));
  SetNickname(info.GetString("nickname"));
  SetAvatarUrl(info.GetString("avatar_url"));
  SetGender(info.GetString("gender"));
  SetStatus(info.GetInt32("status"));
}

void AccountInfo::Seal(const void* owner) {
  if (owner_ != nullptr) {
    KLOG(1) << "AccountInfo has been sealed by another owner!";
    return;
  }
  owner_ = owner;
}

void AccountInfo::Unseal(const void* owner) {
  if (owner_ != nullptr && owner_ != owner) {
    KLOG(1) << "AccountInfo is sealed by another owner!";
    return;
  }
  owner_ = nullptr;
}

bool AccountInfo::EnsureNotSealed() const {
  if (owner_ == nullptr)
    return true;
  KLOG(1) << "AccountInfo is sealed and cannot be modified!";
  return false;
}

}  // namespace kevda
