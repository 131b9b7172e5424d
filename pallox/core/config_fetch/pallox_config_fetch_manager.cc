#include "pallox/core/config_fetch/pallox_config_fetch_manager.h"

#include <algorithm>
#include <iostream>

#include "kestrand/core/kestrand_service.h"
#include "kestrand/core/log_impl.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/processor/pallox_config_processors.h"
#include "pallox/core/util/pallox_keys.h"

namespace pallox_config_fetch_manager_internal {
namespace {
constexpr char kSource[] =
    "pallox/core/config_fetch/pallox_config_fetch_manager";
constexpr char kFetchMessage[] = "fetchConfigWithResId";

// The client keeps its listeners for as long as it lives, and the manager
// owns the client: registered directly, the manager would keep itself (and
// the client's threads) alive for ever. The client holds this forwarder,
// which holds the manager weakly.
class WeakForwarder : public kestrand::ILocalDataInitListener,
                      public kestrand::IDataChangeListener {
 public:
  explicit WeakForwarder(std::weak_ptr<PalloxConfigFetchManager> manager)
      : manager_(std::move(manager)) {}
  void OnLocalDataInitComplete(int32_t error_code) override {
    if (auto manager = manager_.lock()) {
      manager->OnLocalDataInitComplete(error_code);
    }
  }
  void OnDataAdd(std::string key, kestrand::KestrandData value) override {
    if (auto manager = manager_.lock()) {
      manager->OnDataAdd(std::move(key), std::move(value));
    }
  }
  void OnDataChange(std::string key,
                    kestrand::KestrandData old_value,
                    kestrand::KestrandData new_value) override {
    if (auto manager = manager_.lock()) {
      manager->OnDataChange(std::move(key), std::move(old_value),
                            std::move(new_value));
    }
  }
  void OnDataDelete(std::string key) override {
    if (auto manager = manager_.lock()) {
      manager->OnDataDelete(std::move(key));
    }
  }
  void OnBizDataUpdate(const std::string& biz_data) override {
    if (auto manager = manager_.lock()) {
      manager->OnBizDataUpdate(biz_data);
    }
  }
  void OnAllDataUpdated() override {
    if (auto manager = manager_.lock()) {
      manager->OnAllDataUpdated();
    }
  }

 private:
  std::weak_ptr<PalloxConfigFetchManager> manager_;
};

}  // namespace
}  // namespace pallox_config_fetch_manager_internal

PalloxConfigFetchManager::PalloxConfigFetchManager(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    PalloxSettingCompleter complete_setting)
    : param_(std::move(param)), appInfo_(std::move(app_info)) {
  kestrandSetting_ = pallox::makeKestrandSettingParam(param_, appInfo_);
  if (complete_setting) {
    complete_setting(kestrandSetting_);
  }
  auto log = std::make_shared<kestrand::LogImpl>();
  // The client's lines (already masked by the client) join the hub's log
  // at Warn whatever their own level.
  log->SetLevelLogFunc([](int, const std::string& line) {
    PALLOX_LOG(pallox::kLogWarn, pallox_config_fetch_manager_internal::kSource,
               "PalloxConfigFetchManager", line);
  });
  kestrand::KestrandComponents components;
  components.logImpl = log;
  components.networkImpl = param_->protocols.network;
  components.kvFactoryImpl = param_->protocols.kvStorageFactory;
  components.rsaImpl = param_->protocols.rsa;
  components.aesImpl = param_->protocols.aes;
  kestrandService_ = std::make_shared<kestrand::KestrandService>();
  kestrandService_->Init(param_->storageDir, kestrandSetting_, components);
}

PalloxConfigFetchManager::~PalloxConfigFetchManager() {
  // Ends the client's threads before the members they call into go.
  if (kestrandService_) {
    kestrandService_->Destroy();
  }
}

void PalloxConfigFetchManager::registerListeners() {
  auto forwarder =
      std::make_shared<pallox_config_fetch_manager_internal::WeakForwarder>(
          shared_from_this());
  kestrandService_->AddDataChangeListener(
      std::static_pointer_cast<kestrand::IDataChangeListener>(forwarder));
  kestrandService_->AddLocalDataInitListener(
      std::static_pointer_cast<kestrand::ILocalDataInitListener>(forwarder));
}

void PalloxConfigFetchManager::addResRefreshListener(
    std::shared_ptr<PalloxResRefreshListener> listener) {
  if (!listener) {
    return;
  }
  std::lock_guard<std::mutex> lock(refreshListenersMutex_);
  if (std::find(refreshListeners_.begin(), refreshListeners_.end(), listener) ==
      refreshListeners_.end()) {
    refreshListeners_.push_back(std::move(listener));
  }
}

std::shared_ptr<PalloxConfigItem> PalloxConfigFetchManager::configItemForResId(
    std::string res_id) {
  if (!localDataReady_.load()) {
    return nullptr;
  }
  auto data = kestrandService_->GetKestrandDataByKey(res_id);
  if (!data) {
    return nullptr;
  }
  return configItemFromText(data->config_value);
}

PalloxConfigItemMap PalloxConfigFetchManager::allConfigItems() {
  PalloxConfigItemMap items;
  for (const auto& [key, data] :
       kestrandService_->SyncGetKestrandAllDataMap()) {
    items[key] = std::make_shared<PalloxConfigItem>(data ? data->config_value
                                                         : std::string());
  }
  return items;
}

PalloxModelMap PalloxConfigFetchManager::modelMapFromItems(
    const PalloxConfigItemMap& items) {
  PalloxModelMap models;
  for (const auto& [id, item] : items) {
    if (item) {
      models[id] = item;
    }
  }
  return models;
}

void PalloxConfigFetchManager::setTaskItemSource(
    std::function<std::shared_ptr<PalloxConfigItem>(const std::string&)>
        source) {
  std::lock_guard<std::mutex> lock(taskSourceMutex_);
  taskItemSource_ = std::move(source);
}

void PalloxConfigFetchManager::fetchConfigWithResId(
    std::string res_id,
    std::string task_id,
    int32_t scene,
    PalloxFetchCompletion completion) {
  if (scene == kPalloxSceneTask) {
    // No pull serves a task: answer with what the task recorded, so that
    // the load's chain ends instead of waiting for ever.
    std::shared_ptr<PalloxConfigItem> item;
    {
      std::lock_guard<std::mutex> lock(taskSourceMutex_);
      if (taskItemSource_) {
        item = taskItemSource_(task_id);
      }
    }
    if (completion) {
      completion(item, item ? nullptr
                            : MakePalloxError(kPalloxErrorNoData,
                                              kPalloxNoDataMessage));
    }
    return;
  }
  if (scene != kPalloxSceneRealTimeUpdate) {
    if (auto item = configItemForResId(res_id)) {
      if (completion) {
        completion(item, nullptr);
      }
      return;
    }
  }
  std::weak_ptr<PalloxConfigFetchManager> weak = shared_from_this();
  kestrandService_->RequestRemoteDataByKeys(
      res_id, copyCustomProperties(),
      [res_id, weak, completion](int32_t code, int32_t,
                                 const kestrand::DataList&) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        auto item = self->configItemForResId(res_id);
        if (completion) {
          completion(
              item,
              MakePalloxError(
                  code, pallox_config_fetch_manager_internal::kFetchMessage));
        }
      });
}

void PalloxConfigFetchManager::setCustomProperty(std::string value,
                                                 std::string key) {
  if (value.empty() || key.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(customPropertiesMutex_);
  kestrandSetting_.custom_properties[key] = value;
}

std::map<std::string, std::string>
PalloxConfigFetchManager::copyCustomProperties() {
  std::lock_guard<std::mutex> lock(customPropertiesMutex_);
  return kestrandSetting_.custom_properties;
}

std::map<std::string, std::string>
PalloxConfigFetchManager::customProperties() {
  return copyCustomProperties();
}

void PalloxConfigFetchManager::refreshAll(
    std::function<void(PalloxModelMap)> completion) {
  std::weak_ptr<PalloxConfigFetchManager> weak = shared_from_this();
  kestrandService_->RequestFullRemoteData(
      copyCustomProperties(),
      [weak, completion](int32_t, int32_t, const kestrand::DataList&) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        auto models = modelMapFromItems(self->allConfigItems());
        if (completion) {
          completion(std::move(models));
        }
      });
}

void PalloxConfigFetchManager::notifyRefreshListeners() {
  std::vector<std::shared_ptr<PalloxResRefreshListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(refreshListenersMutex_);
    listeners = refreshListeners_;
  }
  for (const auto& listener : listeners) {
    if (listener) {
      listener->onResConfigInfoPullTypeAllFinished(
          modelMapFromItems(allConfigItems()));
    }
  }
}

std::shared_ptr<PalloxConfigItem> PalloxConfigFetchManager::configItemFromText(
    const std::string& text) {
  if (text.empty()) {
    return nullptr;
  }
  return std::make_shared<PalloxConfigItem>(text);
}

void PalloxConfigFetchManager::OnLocalDataInitComplete(int32_t error_code) {
  localDataReady_.store(true);
  std::cout << "OnLocalDataInitComplete error_code: " << error_code
            << std::endl;
}

void PalloxConfigFetchManager::OnDataAdd(std::string, kestrand::KestrandData) {}
void PalloxConfigFetchManager::OnDataChange(std::string,
                                            kestrand::KestrandData,
                                            kestrand::KestrandData) {}
void PalloxConfigFetchManager::OnDataDelete(std::string) {}
void PalloxConfigFetchManager::OnBizDataUpdate(const std::string&) {}
void PalloxConfigFetchManager::OnAllDataUpdated() {
  notifyRefreshListeners();
}
