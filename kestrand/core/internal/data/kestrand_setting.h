// The setting of one remote-configuration client, shared by its data
// manager, request manager and requests. Any thread may read or change it;
// getters hand out copies. Once destruction begins, getters answer empty
// values and setters do nothing, without waiting for the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kestrand {

inline constexpr int32_t kTabSystemId = 10013;

struct TabSetting {
  std::vector<int64_t> scene_ids;
  int32_t config_type = 1;
  std::string tab_sdk_version;
  std::map<std::string, std::string> model_params;
  std::map<std::string, std::string> extra_params;
};

struct KestrandSettingParam {
  // Signs pulls; never logged.
  std::string app_key;
  int32_t system_id = 10001;
  int32_t target = 0;
  int32_t update_interval = 14400;
  std::string app_id;
  std::string logic_environment;
  int32_t platform = -1;
  std::string language;
  std::string sdk_version;
  std::string user_id;
  std::string device_id;
  std::string app_version;
  std::string os_version;
  std::string bundle_id;
  std::map<std::string, std::string> custom_properties;
  std::set<std::string> fixed_data_keys;
  TabSetting tab_setting;
  int32_t host_environment = 0;
  bool is_debug_package = false;
  std::string config_store_suffix;
  bool multi_process = false;
  int32_t init_flags = 0;
  // The text shared with the service that salts every signature, and the
  // service's RSA public key (PEM) with its version. They come from the
  // build and the network settings; without them no pull is sent.
  std::string sign_text;
  std::string service_public_key;
  int32_t public_key_version = 1;
};

class KestrandSetting {
 public:
  explicit KestrandSetting(KestrandSettingParam param);
  ~KestrandSetting();
  KestrandSetting(const KestrandSetting&) = delete;
  KestrandSetting& operator=(const KestrandSetting&) = delete;

  std::string GetAppKey() const;
  int32_t GetSystemId() const;
  int32_t GetTarget() const;
  int32_t GetUpdateInterval() const;
  std::string GetAppId() const;
  std::string GetEnvironment() const;
  int32_t GetPlatform() const;
  std::string GetLanguage() const;
  std::string GetSdkVersion() const;
  std::string GetUserId() const;
  std::string GetDeviceId() const;
  std::string GetAppVersion() const;
  std::string GetOsVersion() const;
  std::string GetBundleId() const;
  std::map<std::string, std::string> GetCustomProperties() const;
  TabSetting GetTabSetting() const;
  int32_t GetHostEnvironment() const;
  bool IsDebugPackage() const;
  std::string GetConfigStoreSuffix() const;
  bool IsMultiProcess() const;
  int32_t GetInitFlags() const;
  std::string GetSignText() const;
  std::string GetServicePublicKey() const;
  int32_t GetPublicKeyVersion() const;
  bool IsFixedDataKey(const std::string& key) const;

  void SetUserId(const std::string& user_id);
  void SetDeviceId(const std::string& device_id);
  void SetEnvironment(const std::string& environment);
  void SetHostEnvironment(int32_t host_environment);
  void SetUpdateInterval(int32_t seconds);
  void SetCustomProperties(const std::map<std::string, std::string>& props);
  void SetTabSetting(TabSetting tab_setting);

 private:
  template <typename T>
  T Read(T KestrandSettingParam::*field) const;
  template <typename T>
  void Write(T KestrandSettingParam::*field, T value);

  mutable std::shared_mutex mutex_;
  std::atomic<bool> destroyed_{false};
  KestrandSettingParam param_;
};

// The storage id of a setting: app id, system id, environment, user id,
// host word, type word and target joined with "_", then the store suffix.
std::string GenerateStorageId(const KestrandSetting& setting);

}  // namespace kestrand
