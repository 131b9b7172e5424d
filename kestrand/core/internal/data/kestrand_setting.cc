/*
 * Keeps one parameter record behind a reader-writer lock and a destruction flag, and builds the
 * storage id from it. The plain getters and the setters go through Read and Write, which take a
 * pointer to the member they work on, so the locking rules stand in one place. IsFixedDataKey
 * repeats those rules by hand. Each call locks for itself, so values from two getters need not
 * belong to the same moment.
 */
#include "kestrand/core/internal/data/kestrand_setting.h"

#include <mutex>

#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {

KestrandSetting::KestrandSetting(KestrandSettingParam param)
    : param_(std::move(param)) {}

// The flag goes up before the lock is tried, so a Read or Write that reaches one of its checks
// afterwards turns back. The lock is tried, not awaited, which keeps destruction from blocking on
// a reader.
KestrandSetting::~KestrandSetting() {
  destroyed_.exchange(true);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    param_.custom_properties.clear();
    param_.fixed_data_keys.clear();
  }
}

// The first check avoids waiting for the lock once destruction has begun; the second catches a
// destruction that began during the wait. The copy is made while the shared lock is held. T{} is
// the empty value of the type, not the default of the parameter: GetPlatform then answers 0, not
// -1, and GetUpdateInterval 0, not 14400.
template <typename T>
T KestrandSetting::Read(T KestrandSettingParam::*field) const {
  if (destroyed_.load())
    return T{};
  std::shared_lock lock(mutex_);
  if (destroyed_.load())
    return T{};
  return param_.*field;
}

// The new value arrives as its own copy, made before the lock is taken, so the exclusive section
// has just a move to do.
template <typename T>
void KestrandSetting::Write(T KestrandSettingParam::*field, T value) {
  if (destroyed_.load())
    return;
  std::unique_lock lock(mutex_);
  if (destroyed_.load())
    return;
  param_.*field = std::move(value);
}

std::string KestrandSetting::GetAppKey() const {
  return Read(&KestrandSettingParam::app_key);
}
int32_t KestrandSetting::GetSystemId() const {
  return Read(&KestrandSettingParam::system_id);
}
int32_t KestrandSetting::GetTarget() const {
  return Read(&KestrandSettingParam::target);
}
int32_t KestrandSetting::GetUpdateInterval() const {
  return Read(&KestrandSettingParam::update_interval);
}
std::string KestrandSetting::GetAppId() const {
  return Read(&KestrandSettingParam::app_id);
}
std::string KestrandSetting::GetEnvironment() const {
  return Read(&KestrandSettingParam::logic_environment);
}
int32_t KestrandSetting::GetPlatform() const {
  return Read(&KestrandSettingParam::platform);
}
std::string KestrandSetting::GetLanguage() const {
  return Read(&KestrandSettingParam::language);
}
std::string KestrandSetting::GetSdkVersion() const {
  return Read(&KestrandSettingParam::sdk_version);
}
std::string KestrandSetting::GetUserId() const {
  return Read(&KestrandSettingParam::user_id);
}
std::string KestrandSetting::GetDeviceId() const {
  return Read(&KestrandSettingParam::device_id);
}
std::string KestrandSetting::GetAppVersion() const {
  return Read(&KestrandSettingParam::app_version);
}
std::string KestrandSetting::GetOsVersion() const {
  return Read(&KestrandSettingParam::os_version);
}
std::string KestrandSetting::GetBundleId() const {
  return Read(&KestrandSettingParam::bundle_id);
}
std::map<std::string, std::string> KestrandSetting::GetCustomProperties()
    const {
  return Read(&KestrandSettingParam::custom_properties);
}
TabSetting KestrandSetting::GetTabSetting() const {
  return Read(&KestrandSettingParam::tab_setting);
}
int32_t KestrandSetting::GetHostEnvironment() const {
  return Read(&KestrandSettingParam::host_environment);
}
bool KestrandSetting::IsDebugPackage() const {
  return Read(&KestrandSettingParam::is_debug_package);
}
std::string KestrandSetting::GetConfigStoreSuffix() const {
  return Read(&KestrandSettingParam::config_store_suffix);
}
bool KestrandSetting::IsMultiProcess() const {
  return Read(&KestrandSettingParam::multi_process);
}
int32_t KestrandSetting::GetInitFlags() const {
  return Read(&KestrandSettingParam::init_flags);
}
std::string KestrandSetting::GetSignText() const {
  return Read(&KestrandSettingParam::sign_text);
}
std::string KestrandSetting::GetServicePublicKey() const {
  return Read(&KestrandSettingParam::service_public_key);
}
int32_t KestrandSetting::GetPublicKeyVersion() const {
  return Read(&KestrandSettingParam::public_key_version);
}

// Looks the key up under the lock instead of using Read, which would copy the whole set for each
// question. An empty key is answered with false without a lookup.
bool KestrandSetting::IsFixedDataKey(const std::string& key) const {
  if (key.empty() || destroyed_.load())
    return false;
  std::shared_lock lock(mutex_);
  if (destroyed_.load())
    return false;
  return param_.fixed_data_keys.count(key) != 0;
}

void KestrandSetting::SetUserId(const std::string& user_id) {
  Write(&KestrandSettingParam::user_id, user_id);
}
void KestrandSetting::SetDeviceId(const std::string& device_id) {
  Write(&KestrandSettingParam::device_id, device_id);
}
void KestrandSetting::SetEnvironment(const std::string& environment) {
  Write(&KestrandSettingParam::logic_environment, environment);
}
void KestrandSetting::SetHostEnvironment(int32_t host_environment) {
  Write(&KestrandSettingParam::host_environment, host_environment);
}
void KestrandSetting::SetUpdateInterval(int32_t seconds) {
  Write(&KestrandSettingParam::update_interval, seconds);
}
void KestrandSetting::SetCustomProperties(
    const std::map<std::string, std::string>& props) {
  Write(&KestrandSettingParam::custom_properties, props);
}
void KestrandSetting::SetTabSetting(TabSetting tab_setting) {
  Write(&KestrandSettingParam::tab_setting, std::move(tab_setting));
}

// The default config_type 1 has an empty type word, which leaves two underscores in a row. App id
// a, system id 10001, environment e, user u and otherwise default values give
// a_10001_e_u_release__0; a store suffix s makes it a_10001_e_u_release__0_s. Changing the order
// or the words gives the same setting another id.
std::string GenerateStorageId(const KestrandSetting& setting) {
  const int32_t host = setting.GetHostEnvironment();
  const char* host_word =
      host == 1 ? "develop" : (host == 2 ? "pre" : "release");
  const int32_t type = setting.GetTabSetting().config_type;
  const char* type_word = type == 3 ? "config" : (type == 2 ? "switch" : "");
  std::string id =
      setting.GetAppId() + "_" + std::to_string(setting.GetSystemId()) + "_" +
      setting.GetEnvironment() + "_" + setting.GetUserId() + "_" + host_word +
      "_" + type_word + "_" + std::to_string(setting.GetTarget());
  const std::string suffix = setting.GetConfigStoreSuffix();
  if (!suffix.empty())
    id += "_" + suffix;
  // The id carries the user id, which the log shows only masked.
  std::string shown = id;
  // The user id is masked by its position, not by a search, since a user id of 1 would first be
  // found inside 10001. The head must therefore repeat the parts before the user id exactly; for
  // a_10001_e_ the mask starts at offset 10. The returned id stays unmasked.
  const std::string user = setting.GetUserId();
  const std::string head = setting.GetAppId() + "_" +
                           std::to_string(setting.GetSystemId()) + "_" +
                           setting.GetEnvironment() + "_";
  if (!user.empty())
    shown.replace(head.size(), user.size(), MaskForLog(user));
  KS_INFO("GenerateStorageId=[%s]", shown.c_str());
  return id;
}

}  // namespace kestrand
