// The process's one hub center: it holds the initialisation record through
// which every hub component reaches the host's settings and mediators, and
// the hubs made for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pallox/core/config_fetch/pallox_config_fetch_manager.h"
#include "pallox/core/pallox_param.h"

class Pallox;

class PalloxCenter {
 public:
  static std::shared_ptr<PalloxCenter> GetInstance();

  // The stored record; empty before initialisation.
  std::shared_ptr<PalloxParam> param() const;

  // Keeps `param` for every hub made afterwards, gives it a new mediator
  // center and hands it to the package downloader. A record without one of
  // the three required services (or an empty one) leaves the center
  // uninitialised, so hubs are refused; a missing text is only logged,
  // since the device identity may not be known at a first start.
  void initWithParam(std::shared_ptr<PalloxParam> param);

  // What the hubs made afterwards add to their remote-configuration setting
  // (the build's signing text and the service's public key).
  void setSettingCompleter(PalloxSettingCompleter complete_setting);

  // Target 1, an empty extra record.
  std::shared_ptr<Pallox> hubWithAppId(const std::string& app_id,
                                       const std::string& app_key,
                                       const std::string& env);
  // The cached hub of this identity (the app key is not part of it), made
  // when missing; empty without a record, an app id or an environment.
  std::shared_ptr<Pallox> hubWithAppId(const std::string& app_id,
                                       const std::string& app_key,
                                       const std::string& env,
                                       int32_t target,
                                       std::shared_ptr<PalloxExtraParam> extra);

  // Tears every cached hub down and empties the cache.
  void removeAllHubs();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PalloxParam> param_;
  PalloxSettingCompleter completeSetting_;

  // Held while a hub is built, so one key gives one hub.
  std::mutex hubsMutex_;
  std::unordered_map<std::string, std::shared_ptr<Pallox>> hubs_;
};
