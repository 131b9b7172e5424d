// One hub: the parts that fetch, load and keep the resources of one
// application identity, and the four operations its caller uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pallox/core/config_fetch/pallox_config_fetch_manager.h"
#include "pallox/core/load_manager/pallox_res_loader.h"
#include "pallox/core/pallox_param.h"

class PalloxLocalResManager;
class PalloxResBatchLoader;
class PalloxSceneResLoader;
class PalloxLocalResStatusChecker;
class PalloxResRefreshListener;

class Pallox {
 public:
  // Builds every part; `complete_setting` adds what the record does not
  // carry to the hub's remote-configuration setting.
  Pallox(std::shared_ptr<PalloxParam> param,
         std::shared_ptr<PalloxAppInfo> app_info,
         PalloxSettingCompleter complete_setting = nullptr);

  // Each returns at once and does nothing once the hub was torn down.
  void addResRefreshListener(std::shared_ptr<PalloxResRefreshListener> l);
  // Always the update scene, no task, no batch.
  void loadLatestWithId(std::string res_id,
                        PalloxLoadProgress progress,
                        PalloxLoadResult completion);
  // Value first; an empty key or value changes nothing.
  void setCustomProperty(std::string value, std::string key);
  void refreshAll(std::function<void(PalloxModelMap)> completion);

  // Releases every part; running work keeps what it holds until it ends.
  void tearDown();

  std::shared_ptr<PalloxAppInfo> appInfo() const;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager() const;
  std::shared_ptr<PalloxLocalResManager> localResManager() const;
  std::shared_ptr<PalloxResLoader> resLoader() const;

 private:
  // The caller's threads use the parts while the center may tear them down.
  mutable std::mutex partsMutex_;
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager_;
  std::shared_ptr<PalloxResLoader> resLoader_;
  std::shared_ptr<PalloxResBatchLoader> batchLoader_;
  std::shared_ptr<PalloxSceneResLoader> sceneLoader_;
  std::shared_ptr<PalloxLocalResManager> localResManager_;
  std::shared_ptr<PalloxLocalResStatusChecker> localResStatusChecker_;
};
