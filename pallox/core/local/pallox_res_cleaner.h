// At a cold launch, removes every entry of the hub's folder that no recorded
// resource uses any more: old downloads, unpacked folders, lock files.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "pallox/core/pallox_param.h"

class PalloxConfigCache;
class PalloxTaskConfigCache;

class PalloxResCleaner {
 public:
  PalloxResCleaner(std::shared_ptr<PalloxParam> param,
                   std::shared_ptr<PalloxAppInfo> app_info,
                   std::shared_ptr<PalloxConfigCache> config_cache,
                   std::shared_ptr<PalloxTaskConfigCache> task_config_cache);

  // Nothing while another process may share the folder (unless asked), or
  // when the host places the downloads itself.
  void clean();
  std::unordered_set<std::string> allFiles();
  std::unordered_set<std::string> keptPaths();

 private:
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxConfigCache> configCache_;
  std::shared_ptr<PalloxTaskConfigCache> taskConfigCache_;
};
