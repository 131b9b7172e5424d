#include "pallox/core/pallox_center.h"

#include <vector>

#include "base/log/log_writer.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/pallox.h"

std::shared_ptr<PalloxCenter> PalloxCenter::GetInstance() {
  static const std::shared_ptr<PalloxCenter> instance =
      std::make_shared<PalloxCenter>();
  return instance;
}

std::shared_ptr<PalloxParam> PalloxCenter::param() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return param_;
}

void PalloxCenter::initWithParam(std::shared_ptr<PalloxParam> param) {
  if (param) {
    // The hub's own log needs the mediators this check guards, so a
    // failure goes to the application's log.
    if (PalloxErrorPtr error = param->checkParam()) {
      KLOG(3) << "pallox param check: " << error->message;
    }
    if (PalloxErrorPtr error = param->checkProtocols()) {
      // Without stores, unpacking or downloads every hub part would fail
      // later and less clearly; no hub is made instead.
      KLOG(1) << "pallox not initialised: " << error->message;
      param.reset();
    }
  }
  if (param) {
    // Built before it is published: no component sees a record without its
    // mediators.
    param->mediatorCenter = std::make_shared<PalloxMediatorCenter>(
        param->protocols, param->downloadDir, param->storageDir,
        param->enableMultiProcess);
  }
  std::shared_ptr<PalloxParam> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(param_);
    param_ = param;
  }
  // Without a record the downloader fails its transfers at once.
  PalloxFileDownloader::shared()->setParam(param);
  // The old record (its queues join their workers) goes outside the lock.
}

void PalloxCenter::setSettingCompleter(PalloxSettingCompleter complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  completeSetting_ = std::move(complete);
}

std::shared_ptr<Pallox> PalloxCenter::hubWithAppId(const std::string& app_id,
                                                   const std::string& app_key,
                                                   const std::string& env) {
  return hubWithAppId(app_id, app_key, env, 1,
                      std::make_shared<PalloxExtraParam>());
}

std::shared_ptr<Pallox> PalloxCenter::hubWithAppId(
    const std::string& app_id,
    const std::string& app_key,
    const std::string& env,
    int32_t target,
    std::shared_ptr<PalloxExtraParam> extra) {
  std::shared_ptr<PalloxParam> param;
  PalloxSettingCompleter complete;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    param = param_;
    complete = completeSetting_;
  }
  if (!param || app_id.empty() || env.empty()) {
    return nullptr;
  }
  auto info = std::make_shared<PalloxAppInfo>();
  info->appId = app_id;
  info->appKey = app_key;
  info->target = target;
  info->env = env;
  info->configStoreSuffix = param->configStoreSuffix;
  info->extraParam = std::move(extra);
  const std::string key = info->hubKey();
  std::lock_guard<std::mutex> lock(hubsMutex_);
  auto found = hubs_.find(key);
  if (found != hubs_.end()) {
    return found->second;
  }
  auto hub = std::make_shared<Pallox>(param, info, std::move(complete));
  hubs_.emplace(key, hub);
  return hub;
}

void PalloxCenter::removeAllHubs() {
  std::vector<std::shared_ptr<Pallox>> hubs;
  {
    std::lock_guard<std::mutex> lock(hubsMutex_);
    for (auto& [key, hub] : hubs_) {
      hubs.push_back(std::move(hub));
    }
    hubs_.clear();
  }
  // The record keeps its mediator center: work still running on the hubs'
  // queues reads it without a lock, and a hub made later needs it.
  for (auto& hub : hubs) {
    hub->tearDown();
  }
}
