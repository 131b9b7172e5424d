// The record of the signed-in account. A record can be sealed by an owner;
// a sealed record refuses every change until its owner unseals it, so that
// the holders of the account (the desktop hooks, the account service) keep
// theirs intact while they hand copies around.
#pragma once

#include <cstdint>
#include <string>

namespace base::variant {
class Variant;
}  // namespace base::variant

namespace kevda {

class AccountInfo {
 public:
  AccountInfo() = default;
  // A copy carries the values, never the seal: it is the holder's own.
  AccountInfo(const AccountInfo& other);
  // Copies the values when this record is not sealed; the seal stays.
  AccountInfo& operator=(const AccountInfo& other);

  const std::string& user_id() const { return user_id_; }
  const std::string& token() const { return token_; }
  bool is_registered() const { return is_registered_; }
  const std::string& nickname() const { return nickname_; }
  const std::string& avatar_url() const { return avatar_url_; }
  const std::string& gender() const { return gender_; }
  int32_t status() const { return status_; }

  void SetUserId(const std::string& value);
  void SetToken(const std::string& value);
  void SetIsRegistered(bool value);
  void SetNickname(const std::string& value);
  void SetAvatarUrl(const std::string& value);
  void SetGender(const std::string& value);
  bool SetStatus(int32_t value);

  // Reads "user_id", "token", "is_registered", "nickname", "avatar_url",
  // "gender" and "status"; absent keys give the Variant's defaults.
  void UpdateFromVariant(const base::variant::Variant& info);

  void Seal(const void* owner);
  void Unseal(const void* owner);
  bool EnsureNotSealed() const;
  bool IsSealedBy(const void* owner) const {
    return owner_ != nullptr && owner_ == owner;
  }

 private:
  const void* owner_ = nullptr;
  std::string user_id_;
  std::string token_;
  bool is_registered_ = false;
  std::string nickname_;
  std::string avatar_url_;
  std::string gender_;
  int32_t status_ = 1;
};

}  // namespace kevda
