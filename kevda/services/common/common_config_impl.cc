#include "kevda/services/common/common_config_impl.h"

#include <atomic>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/framework/runtime/log_mask.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"
#include "util/system/system.h"

#ifndef TAVELIN_ANALYTICS_APP_KEY
#define TAVELIN_ANALYTICS_APP_KEY ""
#endif

namespace kevda {

// No looper check: its values are guarded by lock_ and read from every thread.

namespace {

constexpr char kRootDataDirKey[] = "dkey_root_data_dir";
constexpr char kTempDirKey[] = "dkey_temp_dir";
constexpr char kAppKeyKey[] = "dkey_data_report_app_key";

base::ScopeSingletonContext g_config_slot;

void ReleaseConfig(base::ScopeSingletonContext* slot) {
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* config =
      static_cast<Config*>(std::atomic_ref<void*>(slot->instance)
                               .exchange(nullptr, std::memory_order_acq_rel));
  slot->flag.store(0, std::memory_order_release);
  delete config;
}

// What a log line may show of a data string.
std::string Shown(std::string_view key, std::string_view value) {
  return ConfigValueForLog(key, value);
}

}  // namespace

ProcessConfigStrings* ProcessConfig() {
  return Config::Instance();
}

Config* Config::Instance() {
  base::ScopeSingletonContext* slot = &g_config_slot;
  if (auto* made = static_cast<Config*>(std::atomic_ref<void*>(slot->instance)
                                            .load(std::memory_order_acquire)))
    return made;
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* config = static_cast<Config*>(
      std::atomic_ref<void*>(slot->instance).load(std::memory_order_relaxed));
  if (config == nullptr) {
    config = new ConfigImpl();
    std::atomic_ref<void*>(slot->instance)
        .store(config, std::memory_order_release);
    base::RegisterScopeSingleton(slot, &ReleaseConfig);
  }
  slot->flag.store(0, std::memory_order_release);
  return config;
}

ConfigImpl::ConfigImpl() = default;
ConfigImpl::~ConfigImpl() = default;

std::string_view ConfigImpl::BuiltInAppKey() {
  // The key names the application at the collector and every copy sends it,
  // so it is no secret; a build against another collector names its own.
  constexpr std::string_view kBuildKey = TAVELIN_ANALYTICS_APP_KEY;
  return kBuildKey.empty() ? std::string_view("0KTR59XFPE2MJ4WS") : kBuildKey;
}

void ConfigImpl::Init() {
  const std::pair<const char*, std::string> strings[] = {
      {"dkey_instance_id", std::to_string(GetInstanceId())},
      {"dkey_manufacture", util::deviceinfo::GetManufacture()},
      {"dkey_device_model", util::deviceinfo::GetDeviceModel()},
      {"dkey_os_version", util::deviceinfo::GetOSVersion()},
      {"dkey_device_name", util::deviceinfo::GetDeviceName()},
      {"dkey_device_id", util::deviceinfo::GetUniqueDeviceId()},
      {"dkey_sys_current_language", util::system::GetSystemLanguage()},
  };
  for (const auto& [key, value] : strings)
    SetStringConfig(key, value);
  SetStringConfig(kAppKeyKey, BuiltInAppKey());
}

std::string ConfigImpl::DirOf(std::string Dirs::*member) {
  std::lock_guard hold(lock_);
  return dirs_.*member;
}

std::string ConfigImpl::GetRootDataDir() {
  return DirOf(&Dirs::root);
}
std::string ConfigImpl::GetLogDir() {
  return DirOf(&Dirs::log);
}
std::string ConfigImpl::GetDatabaseDir() {
  return DirOf(&Dirs::database);
}
std::string ConfigImpl::GetCacheDir() {
  return DirOf(&Dirs::cache);
}
std::string ConfigImpl::GetDynamicResourceDir() {
  return DirOf(&Dirs::dynamic_resource);
}
std::string ConfigImpl::GetDynamicConfigDir() {
  return DirOf(&Dirs::dynamic_config);
}
std::string ConfigImpl::GetTempDir() {
  return DirOf(&Dirs::temp);
}

std::string ConfigImpl::GetUserId() {
  return user_.UserId();
}

base::variant::Variant ConfigImpl::GetUserInfo() {
  return user_.Info();
}

void ConfigImpl::SetStringConfig(std::string_view key, std::string_view value) {
  if (key == kRootDataDirKey && !value.empty()) {
    Dirs dirs;
    dirs.root = util::file::EnsureDirPathWithSlash(std::string(value));
    std::string global = util::file::MakeChildDirPath(dirs.root, "Global");
    dirs.cache = util::file::MakeChildDirPath(global, "Caches");
    dirs.database = util::file::MakeChildDirPath(global, "Database");
    dirs.log = util::file::MakeChildDirPath(global, "Logs");
    dirs.dynamic_resource =
        util::file::MakeChildDirPath(global, "DynamicResource");
    dirs.dynamic_config = util::file::MakeChildDirPath(global, "DynamicConfig");
    for (const std::string* dir :
         {&dirs.cache, &dirs.database, &dirs.log, &dirs.dynamic_resource,
          &dirs.dynamic_config}) {
      util::file::EnsureDirExist(*dir);
    }
    std::lock_guard hold(lock_);
    dirs.temp = dirs_.temp;
    dirs_ = std::move(dirs);
  } else if (key == kTempDirKey && !value.empty()) {
    std::string temp = util::file::EnsureDirPathWithSlash(std::string(value));
    util::file::EnsureDirExist(temp);
    std::lock_guard hold(lock_);
    dirs_.temp = std::move(temp);
  }
  {
    std::lock_guard hold(lock_);
    auto it = string_configs_.find(key);
    if (it == string_configs_.end())
      string_configs_.emplace(std::string(key), std::string(value));
    else
      it->second.assign(value);
  }
  KLOG(6) << "set string config: " << key << " = " << Shown(key, value);
  string_config_callbacks_.Notify(key, value);
}

std::string ConfigImpl::GetStringConfig(std::string_view key) {
  std::lock_guard hold(lock_);
  auto it = string_configs_.find(key);
  return it == string_configs_.end() ? std::string() : it->second;
}

void ConfigImpl::Log(std::string_view level_name,
                     const std::string& file,
                     int32_t line,
                     const char* message) {
  int32_t level = 6;
  if (level_name == "Error") {
    level = 3;
  } else if (level_name == "Warn") {
    level = 4;
  } else if (level_name == "Info") {
    level = 6;
  } else if (level_name == "Debug" || level_name == "Trace") {
    level = 7;
  } else {
    KLOG(1) << "unrecognized log level.";
  }
  // The caller filtered already: no level test here.
  __logwriter(level, std::string(file), line, std::string("function"),
              base::log::PrintLog, 1024)
      << (message != nullptr ? message : "");
}

int32_t ConfigImpl::GetInstanceId() {
  return 1;
}

void ConfigImpl::SubscribeLoginStatusUpdate(std::string_view name,
                                            LoginStatusCallback callback) {
  user_.Subscribe(name, std::move(callback));
}

void ConfigImpl::UnSubscribeLoginStatusUpdate(std::string_view name) {
  user_.Unsubscribe(name);
}

void ConfigImpl::SubscribeStringConfigUpdate(std::string_view key,
                                             std::string_view name,
                                             StringConfigCallback callback) {
  KLOG(6) << "subscribe string config update: " << key;
  string_config_callbacks_.Add(key, name, std::move(callback));
}

void ConfigImpl::UnSubscribeStringConfigUpdate(std::string_view key,
                                               std::string_view name) {
  KLOG(6) << "unsubscribe string config update: " << key;
  string_config_callbacks_.Remove(key, name);
}

void ConfigImpl::OnUserLogin(std::string_view user_json) {
  user_.Login(user_json);
}

void ConfigImpl::OnUserLogout() {
  user_.Logout();
}

std::string ConfigImpl::GetPackageType() {
  return GetStringConfig("dkey_package_type");
}
std::string ConfigImpl::GetBaseline() {
  return GetStringConfig("dkey_baseline");
}
std::string ConfigImpl::GetAppFullVersion() {
  return GetStringConfig("dkey_app_full_version");
}
std::string ConfigImpl::GetChannelId() {
  return GetStringConfig("dkey_channel_id");
}

}  // namespace kevda
