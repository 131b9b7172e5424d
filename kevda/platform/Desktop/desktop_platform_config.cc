/*
 * Takes settings as key and value pairs and sorts them by key: two keys stay here in a map guarded
 * by a reader-writer lock, and the rest go to a forwarding function held in an atomic pointer. The
 * getters read the map back and give an empty string until their key is set.
 */
#include "kevda/platform/Desktop/desktop_platform_config.h"

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/utils/log_mask.h"

namespace kevda {

namespace {
constexpr char kEnvKey[] = "env";
constexpr char kLorvidKey[] = "lorvid";

std::atomic<PlatformConfigForwarder> g_forwarder{nullptr};
}  // namespace

void SetPlatformConfigForwarder(PlatformConfigForwarder forwarder) {
  g_forwarder.store(forwarder, std::memory_order_release);
}

void SetPlatformConfig(std::string_view key, std::string_view value) {
  if (base::log::GetLogLevel() >= 6) {
    bool identifying = key == kLorvidKey || IsIdentifyingKey(key);
    std::string shown =
        identifying ? MaskIdentifyingValue(value) : std::string(value);
    KLOG(6) << "server config: " << key << " = " << shown;
  }
  if (key == kEnvKey || key == kLorvidKey) {
    DesktopPlatformConfig::Instance().Set(std::string(key), value);
    return;
  }
  // Loaded once into a local: a forwarder cleared by another thread between the test and the call
  // cannot turn this into a call through null.
  if (auto forward = g_forwarder.load(std::memory_order_acquire)) {
    forward(key, value);
  } else {
    // Nothing is queued: a forwarder set later does not get this pair.
    KLOG(4) << "no configuration object, platform key dropped: " << key;
  }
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
  // An absent key and one set to an empty value look the same to the caller.
  return it == values_.end() ? std::string() : it->second;
}

std::string DesktopPlatformConfig::GetRouterEnv() const {
  // A call from another thread is only logged; the value is still returned.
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
