#include "pallox/core/util/pallox_keys.h"

std::string PalloxAppInfo::targetName() const {
  return target == 1 ? "app" : "common";
}

std::string PalloxAppInfo::description() const {
  return "appId=" + appId + "_target=" + targetName() + "_env=" + env;
}

std::string PalloxAppInfo::hubKey() const {
  std::string key = appId + "_" + targetName() + "_" + env;
  if (!configStoreSuffix.empty()) {
    key += "_" + configStoreSuffix;
  }
  return key;
}

std::string PalloxAppInfo::relativeFolder() const {
  std::string folder = appId + "/" + targetName() + "/" + env;
  if (!configStoreSuffix.empty()) {
    folder += "/" + configStoreSuffix;
  }
  return folder;
}

namespace pallox {

std::string logicEnvironment(const std::string& env) {
  if (env == "test") {
    return "1";
  }
  if (env == "online") {
    return std::string();
  }
  return env;
}

kestrand::KestrandSettingParam makeKestrandSettingParam(
    const std::shared_ptr<PalloxParam>& param,
    const std::shared_ptr<PalloxAppInfo>& app_info) {
  kestrand::KestrandSettingParam setting;
  setting.app_key = app_info->appKey;
  setting.system_id = kHubSystemId;
  setting.target = app_info->target != 0 ? 1 : 0;
  setting.update_interval = param->configUpdateInterval;
  setting.app_id = app_info->appId;
  setting.logic_environment = logicEnvironment(app_info->env);
  setting.platform = param->platform;
  setting.user_id = param->lorvid;
  setting.device_id = param->lorvid;
  setting.app_version = param->appVersion;
  setting.os_version = param->systemVersion;
  setting.custom_properties = param->customProperties;
  const int32_t host = param->hostEnvironment;
  setting.host_environment = (host >= 0 && host <= 2) ? host : 0;
  setting.is_debug_package = param->isDebugPackage;
  setting.config_store_suffix = param->configStoreSuffix;
  setting.multi_process = param->enableMultiProcess;
  return setting;
}

}  // namespace pallox
