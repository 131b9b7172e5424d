/*
 * Holds the race switch and race delay in atomics and hands them out as one config value. The
 * network config is the first source. Values read from it are copied to an on-disk store, which
 * supplies them at a later start when the config lacks the key. One process-wide instance is made
 * by the install function and deleted by a callback registered with the base library's scope
 * singletons.
 */
#include "kevda/net/httpx_connection_config_manager.h"

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "util/file/file_util.h"

namespace kevda::net {

namespace {

std::atomic<HttpXConnectionConfigManger*> g_manager{nullptr};
// Spin lock around creating and deleting the manager. It is not recursive: the constructor and
// destructor run while it is held, so calling the install function from either would spin forever.
std::atomic_flag g_flag = ATOMIC_FLAG_INIT;

void ReleaseManager(void*) {
  while (g_flag.test_and_set(std::memory_order_acquire)) {
  }
  // The pointer becomes null before the destructor runs, so new lookups get null, and a later
  // install can build a fresh manager.
  delete g_manager.exchange(nullptr, std::memory_order_acq_rel);
  g_flag.clear(std::memory_order_release);
}

}  // namespace

HttpXConnectionConfigManger::HttpXConnectionConfigManger() {
  const std::string dir = GetGlobalPreferencesDirPath();
  if (!dir.empty()) {
    store_ = base::zkv::ZKV::Concurrent(
        util::file::MakeFilePath(dir, kStoreName),
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
  }
  // Without a reader the constructor stops here: both settings keep their initial values, even if
  // the store holds others.
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  config->AddConfigChangeListener(kRaceSwitchKey, this);
  config->AddConfigChangeListener(kRaceDelayKey, this);
  if (config->HasValue(kRaceSwitchKey)) {
    enable_race_task_ = config->GetBool(kRaceSwitchKey, true);
    if (store_)
      store_->SetBool(kRaceSwitchKey, enable_race_task_);
  } else if (store_) {
    enable_race_task_ = store_->GetBool(kRaceSwitchKey, true);
  }
  // Each key falls back on its own. With no delay in the config and 500 in the store, the delay
  // becomes 500; with neither, 1000.
  if (config->HasValue(kRaceDelayKey)) {
    delay_race_task_time_ = config->GetInt64(kRaceDelayKey, 1000);
    if (store_)
      store_->SetInt64(kRaceDelayKey, delay_race_task_time_);
  } else if (store_) {
    delay_race_task_time_ = store_->GetInt64(kRaceDelayKey, 1000);
  }
  KLOG(6) << " delay_race_task_time_=" << delay_race_task_time_.load()
          << " enable_race_task_=" << enable_race_task_.load();
}

HttpXConnectionConfigManger::~HttpXConnectionConfigManger() {
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    config->RemoveConfigChangeListener(kRaceSwitchKey, this);
    config->RemoveConfigChangeListener(kRaceDelayKey, this);
  }
}

HttpXConnectionConfig HttpXConnectionConfigManger::GetRaceConfig() const {
  // The two loads are separate, so a concurrent change can pair a new switch with an old delay.
  return {enable_race_task_.load(), delay_race_task_time_.load(), true};
}

void HttpXConnectionConfigManger::OnConfigChanged(const std::string& key) {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (config && key == kRaceSwitchKey) {
    enable_race_task_ = config->GetBool(kRaceSwitchKey, true);
    if (store_)
      store_->SetBool(kRaceSwitchKey, enable_race_task_);
  } else if (config && key == kRaceDelayKey) {
    delay_race_task_time_ = config->GetInt64(kRaceDelayKey, 1000);
    if (store_)
      store_->SetInt64(kRaceDelayKey, delay_race_task_time_);
  }
  KLOG(6) << " delay_race_task_time_=" << delay_race_task_time_.load()
          << " enable_race_task_=" << enable_race_task_.load();
}

void InstallHttpXConnectionConfigManger() {
  while (g_flag.test_and_set(std::memory_order_acquire)) {
  }
  if (!g_manager.load(std::memory_order_acquire)) {
    g_manager.store(new HttpXConnectionConfigManger(),
                    std::memory_order_release);
    base::RegisterScopeSingleton(static_cast<void*>(&g_manager),
                                 &ReleaseManager);
  }
  g_flag.clear(std::memory_order_release);
}

// Takes no lock. The result is null before install and after release, and the caller does not own
// it.
HttpXConnectionConfigManger* GetHttpXConnectionConfigManger() {
  return g_manager.load(std::memory_order_acquire);
}

}  // namespace kevda::net
