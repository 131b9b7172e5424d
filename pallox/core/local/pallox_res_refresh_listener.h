// How the hub tells the host about resources it has for the first time, that
// changed, and about the end of a full configuration refresh. Every
// operation does nothing unless overridden.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pallox/core/model/pallox_config_item.h"

class PalloxResRefreshListener {
 public:
  virtual ~PalloxResRefreshListener() = default;
  virtual void onResFirstLoaded(std::string /*res_id*/,
                                std::shared_ptr<PalloxModel> /*model*/) {}
  virtual void onResRefreshed(std::string /*res_id*/,
                              std::shared_ptr<PalloxModel> /*model*/) {}
  virtual void onResConfigInfoPullTypeAllFinished(
      std::map<std::string, std::shared_ptr<PalloxModel>> /*models*/) {}
};
