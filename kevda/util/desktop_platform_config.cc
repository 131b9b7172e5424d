#include "kevda/util/desktop_platform_config.h"

#include <mutex>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/interfaces/process_config.h"
#include "kevda/framework/runtime/log_mask.h"

namespace kevda {

namespace {
constexpr char kEnvKey[] = "env";
constexpr char kLorvidKey[] = "lorvid";
}  // namespace

void SetPlatformConfig(std::string_view key, std::string_view value) {
  if (base::log::GetLogLevel() >= 6) {
    std::string shown = key == kLorvidKey ? MaskIdentifyingValue(value)
                                          : ConfigValueForLog(key, value);
    KLOG(6) << "server config: " << key << " = " << shown;
  }
  if (key == kEnvKey || key == kLorvidKey) {
    DesktopPlatformConfig::Instance().Set(std::string(key), value);
    return;
  }
  ProcessConfig()->SetStringConfig(key, value);
}

DesktopPlatformConfig& DesktopPlatformConfig::Instance() {
  static DesktopPlatformConfig instance;
  return instance;
}

void DesktopPlatformConfig::Set(const std::string& key,
                                std::string_view value) {
  std::unique_lock lock(lock_);
  values_[key] = std::string(value);
}

std::string DesktopPlatformConfig::Get(const std::string& key) const {
  std::shared_lock lock(lock_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::string DesktopPlatformConfig::GetRouterEnv() const {
  if (!base::IsInMainThread()) {
    KLOG(1) << "GetRouterEnv() is called in a thread not in main thread.";
  }
  return Get(kEnvKey);
}

std::string DesktopPlatformConfig::GetLorvid() const {
  return Get(kLorvidKey);
}

std::string GetPlatformRouterEnv() {
  return DesktopPlatformConfig::Instance().GetRouterEnv();
}

LorvidInfo GetPlatformLorvidInfo() {
  return LorvidInfo{std::string(),
                    DesktopPlatformConfig::Instance().GetLorvid()};
}

}  // namespace kevda
