// The hub's owner of its remote-configuration client (system 10010, the
// device identity as user and device): turns stored values into items,
// fetches one resource's item for a load, refreshes everything and tells
// the refresh listeners.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/data/kestrand_setting.h"
#include "pallox/core/local/pallox_res_refresh_listener.h"
#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/pallox_param.h"

namespace kestrand {
class IKestrandService;
}

using PalloxFetchCompletion =
    std::function<void(std::shared_ptr<PalloxConfigItem>, PalloxErrorPtr)>;
using PalloxModelMap = std::map<std::string, std::shared_ptr<PalloxModel>>;
using PalloxConfigItemMap =
    std::map<std::string, std::shared_ptr<PalloxConfigItem>>;

// What the hub's own parameter does not carry: the signing text and the
// service's public key of this build, added to the client's setting.
using PalloxSettingCompleter =
    std::function<void(kestrand::KestrandSettingParam&)>;

class PalloxConfigFetchManager
    : public kestrand::ILocalDataInitListener,
      public kestrand::IDataChangeListener,
      public std::enable_shared_from_this<PalloxConfigFetchManager> {
 public:
  PalloxConfigFetchManager(std::shared_ptr<PalloxParam> param,
                           std::shared_ptr<PalloxAppInfo> app_info,
                           PalloxSettingCompleter complete_setting = nullptr);
  ~PalloxConfigFetchManager() override;

  // Once the manager is owned by a shared pointer (std::bad_weak_ptr else).
  // The client holds the manager only weakly, so releasing the hub frees it.
  void registerListeners();
  void addResRefreshListener(std::shared_ptr<PalloxResRefreshListener> l);
  // Empty until the client has loaded its stored data.
  std::shared_ptr<PalloxConfigItem> configItemForResId(std::string res_id);
  PalloxConfigItemMap allConfigItems();
  static PalloxModelMap modelMapFromItems(const PalloxConfigItemMap& items);
  // Answers at once from the store, or after a pull by key. Scene Task
  // answers at once with the task's recorded item, or 1004 without one.
  void fetchConfigWithResId(std::string res_id,
                            std::string task_id,
                            int32_t scene,
                            PalloxFetchCompletion completion);

  // Value first. Both must be non-empty; a property is never removed.
  void setCustomProperty(std::string value, std::string key);
  // Always answers with what is stored once the pull ended, failed or not.
  void refreshAll(std::function<void(PalloxModelMap)> completion);
  void notifyRefreshListeners();
  static std::shared_ptr<PalloxConfigItem> configItemFromText(
      const std::string& text);

  // Where scene Task finds its items (the local manager's task cache).
  void setTaskItemSource(
      std::function<std::shared_ptr<PalloxConfigItem>(const std::string&)>
          source);

  void OnLocalDataInitComplete(int32_t error_code) override;
  void OnDataAdd(std::string key, kestrand::KestrandData value) override;
  void OnDataChange(std::string key,
                    kestrand::KestrandData old_value,
                    kestrand::KestrandData new_value) override;
  void OnDataDelete(std::string key) override;
  void OnBizDataUpdate(const std::string& biz_data) override;
  void OnAllDataUpdated() override;

  // Tests only.
  bool localDataReady() const { return localDataReady_.load(); }
  std::map<std::string, std::string> customProperties();
  std::shared_ptr<kestrand::IKestrandService> service() const {
    return kestrandService_;
  }

 private:
  std::map<std::string, std::string> copyCustomProperties();

  // Written on a client thread, read on the hub's queues.
  std::atomic<bool> localDataReady_{false};
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  kestrand::KestrandSettingParam kestrandSetting_;
  // The host sets properties on its own thread while pulls copy them.
  std::mutex customPropertiesMutex_;
  std::shared_ptr<kestrand::IKestrandService> kestrandService_;
  std::vector<std::shared_ptr<PalloxResRefreshListener>> refreshListeners_;
  std::mutex refreshListenersMutex_;
  std::mutex taskSourceMutex_;
  std::function<std::shared_ptr<PalloxConfigItem>(const std::string&)>
      taskItemSource_;
};
