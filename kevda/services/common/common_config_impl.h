// The implementation of the process configuration object.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kevda/services/common/common_config.h"
#include "kevda/util/named_listeners.h"

namespace kevda {

class ConfigImpl : public Config {
 public:
  // Tests make their own; everyone else uses Config::Instance.
  ConfigImpl();
  ~ConfigImpl() override;
  ConfigImpl(const ConfigImpl&) = delete;
  ConfigImpl& operator=(const ConfigImpl&) = delete;

  void Init() override;
  std::string GetRootDataDir() override;
  std::string GetLogDir() override;
  std::string GetDatabaseDir() override;
  std::string GetCacheDir() override;
  std::string GetUserId() override;
  void SetStringConfig(std::string_view key, std::string_view value) override;
  std::string GetStringConfig(std::string_view key) override;
  void Log(std::string_view level_name,
           const std::string& file,
           int32_t line,
           const char* message) override;
  int32_t GetInstanceId() override;
  void SubscribeLoginStatusUpdate(std::string_view name,
                                  LoginStatusCallback callback) override;
  void UnSubscribeLoginStatusUpdate(std::string_view name) override;
  void SubscribeStringConfigUpdate(std::string_view key,
                                   std::string_view name,
                                   StringConfigCallback callback) override;
  void UnSubscribeStringConfigUpdate(std::string_view key,
                                     std::string_view name) override;
  std::string GetDynamicResourceDir() override;
  std::string GetDynamicConfigDir() override;
  std::string GetTempDir() override;
  base::variant::Variant GetUserInfo() override;
  void OnUserLogin(std::string_view user_json) override;
  void OnUserLogout() override;
  std::string GetPackageType() override;
  std::string GetBaseline() override;
  std::string GetAppFullVersion() override;
  std::string GetChannelId() override;

  // The analytics app key that Init writes: the build's, else the product's.
  static std::string_view BuiltInAppKey();

 private:
  struct Dirs {
    std::string root;
    std::string temp;
    std::string log;
    std::string database;
    std::string cache;
    std::string dynamic_resource;
    std::string dynamic_config;
  };
  std::string DirOf(std::string Dirs::*member);

  std::mutex lock_;
  Dirs dirs_;
  std::map<std::string, std::string, std::less<>> string_configs_;
  KeyedListeners<StringConfigCallback> string_config_callbacks_;
  SignedInUser<LoginStatus> user_;
};

}  // namespace kevda
